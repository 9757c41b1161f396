if(ZUQ_SANITIZE)
    add_compile_options(-fsanitize=${ZUQ_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${ZUQ_SANITIZE})
endif()
if(ZUQ_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # clang 16 implements what libstdc++ 12's <expected> needs but announces an older concepts
    # level, which hides std::expected; announce the level it actually supports.
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()
