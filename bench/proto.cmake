# benchmarks of zuq_proto
zuq_bench(frame_bench SOURCES proto/frame_bench.cpp LIBS zuq_proto)
