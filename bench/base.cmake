# benchmarks of the base module
zuq_bench(utf8_bench SOURCES base/utf8_bench.cpp LIBS zuq_base)
