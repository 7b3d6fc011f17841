#include <cstdio>

int main() {
  std::fputs("[vellumark] the desktop window is not part of this build yet\n", stderr);
  return 0;
}
