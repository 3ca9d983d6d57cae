// Signed overflow on purpose: the AddressSanitizer tree must report it with this file's
// name and line.
#include <cstdio>

int main(int argc, char**) {
  volatile int largest = 2147483647;
  int sum = largest + argc;
  std::printf("%d\n", sum);
  return 0;
}
