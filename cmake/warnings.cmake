# Warnings are errors in our own code; third-party headers come in as system headers.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-interference-size>)
endif()
# A unity build (CMAKE_UNITY_BUILD, as CI builds) includes each source into a batch file, where g++
# takes a source's own anonymous-namespace types for a header's and warns that classes using them
# have internal linkage; in a unity build that is what they are meant to have.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
