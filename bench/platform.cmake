# benchmarks of the stand-ins under platform/
zuq_bench(tokenizer_bench SOURCES platform/tokenizer_bench.cpp LIBS zuq_tokenizer zuq_tokenizer_fixture zuq_test_support)
