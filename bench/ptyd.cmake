# benchmarks of the PTY daemon and its protocol
zuq_bench(zuq_ptyd_backlog_bench SOURCES ptyd/backlog_bench.cpp LIBS zuq_ptyd)
zuq_bench(zuq_ptyd_throughput_bench SOURCES ptyd/throughput_bench.cpp LIBS zuq_ptyd)
