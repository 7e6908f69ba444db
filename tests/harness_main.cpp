#include <iostream>
int main() {
  std::cout << "{\"setup_error\":\"harness not built yet\"}" << std::endl;
  return 1;
}
