// Keeps the fakes library non-empty until its first peer lands.
namespace tandrel::fakes {
int placeholder() { return 0; }
}
