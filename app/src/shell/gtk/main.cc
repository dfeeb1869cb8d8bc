#include "application.h"

// The program takes no command-line options: its arguments are never read.
int main() {
  return tarnwick::run_application();
}
