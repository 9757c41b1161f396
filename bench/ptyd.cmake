# benchmarks of the PTY daemon and its protocol
