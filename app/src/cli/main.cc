/*
 * Passes the command line to `run`, whose result becomes the exit status.
 */
#include "cli.h"

int main(int argc, char** argv) {
  return tarnwick::cli::run(argc, argv);
}
