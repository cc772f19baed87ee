// Provisional entry: prints the version. The process front replaces this.
#include <cstdio>

int main() {
  std::puts("vellumtide-translator 0.1.0");
  return 0;
}
