/*
 * Passes control to zuq_ptyd::main and returns its result as the exit status.
 */
#include "ptyd/daemon/daemon.hpp"

int main() { return zuq_ptyd::main(); }
