# benchmarks of the stand-ins under platform/
zuq_bench(tokenizer_bench SOURCES platform/tokenizer_bench.cpp LIBS zuq_tokenizer zuq_tokenizer_fixture zuq_test_support)
# how long a stop takes to end an HTTPS transfer, in a held name lookup and mid-body
zuq_bench(https_stop_bench SOURCES platform/https_stop_bench.cpp
    LIBS zuq_https zuq_test_https zuq_test_blocked_lookup)
target_include_directories(https_stop_bench PRIVATE ${PROJECT_SOURCE_DIR})
