/*
 * Passes the arguments to quillbarrow_lib::run and returns its exit code.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return quillbarrow_lib::run(argc, argv); }
