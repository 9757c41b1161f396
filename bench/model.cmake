# benchmarks of the local model's download
zuq_bench(zuq_qwen_download_bench SOURCES model/qwen_download_bench.cpp
    LIBS zuq_ai_service zuq_test_https)
target_include_directories(zuq_qwen_download_bench PRIVATE ${PROJECT_SOURCE_DIR})
