# benchmarks of the AI service transport
zuq_bench(ai_transport_bench SOURCES ai/transport_bench.cpp LIBS ZUQAIProtocol zuq_xpc)
target_include_directories(ai_transport_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(ai_transport_bench PRIVATE ZUQ_AI_SERVICE_BIN="$<TARGET_FILE:ZUQAIService>")
add_dependencies(ai_transport_bench ZUQAIService)
