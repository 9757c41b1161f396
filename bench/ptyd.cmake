# benchmarks of the PTY daemon and its protocol
zuq_bench(zuq_ptyd_backlog_bench SOURCES ptyd/backlog_bench.cpp LIBS zuq_ptyd)
zuq_bench(zuq_ptyd_throughput_bench SOURCES ptyd/throughput_bench.cpp LIBS zuq_ptyd)
# The zuq-ptyd program measured over its socket, against a plain pseudo-terminal read loop.
zuq_bench(zuq_ptyd_daemon_bench SOURCES ptyd/daemon_bench.cpp LIBS zuq_test_support util)
add_dependencies(zuq_ptyd_daemon_bench zuq-ptyd)
target_compile_definitions(zuq_ptyd_daemon_bench PRIVATE ZUQ_PTYD_BINARY="$<TARGET_FILE:zuq-ptyd>")
