// Entry point of tidemark-translator: the shell does all the work.
#include "shell.hpp"

int main(int argc, char** argv) {
  return tidemark::translator::run_service(argc, argv);
}
