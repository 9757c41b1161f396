# benchmarks of the AI service transport
