// Entry point; the desktop shell is being wired in.
#include <iostream>

int main() {
  std::cerr << "无法启动Tandrel: 桌面外壳尚未接入\n";
  return 1;
}
