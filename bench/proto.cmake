# benchmarks of zuq_proto
