# Installs the update library's part of the build into a fresh prefix, then builds and runs a host against that prefix only.
# Variables: BUILD_DIR, PREFIX, LIBDIR, CXX, CXX_FLAGS (a list), HOST_SOURCE, BUNDLE.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
        --component updater
    OUTPUT_QUIET RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()
foreach(file include/zuq/updater/ZUQUpdaterConfiguration.hpp include/zuq/platform/url/url.hpp
        ${LIBDIR}/zuq/libZUQUpdater.so)
    if(NOT EXISTS ${PREFIX}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()
execute_process(COMMAND ${CXX} -std=c++2b ${CXX_FLAGS} -Wall -Wextra -Werror
        -I${PREFIX}/include ${HOST_SOURCE} -o ${PREFIX}/host
        -L${PREFIX}/${LIBDIR}/zuq -lZUQUpdater -Wl,-rpath,${PREFIX}/${LIBDIR}/zuq
    RESULT_VARIABLE built ERROR_VARIABLE errors)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "the host does not build against the install tree:\n${errors}")
endif()
file(MAKE_DIRECTORY ${PREFIX}/scratch)
execute_process(COMMAND ${PREFIX}/host ${BUNDLE} ${PREFIX}/scratch
    RESULT_VARIABLE ran OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT ran EQUAL 0 OR NOT out STREQUAL "ok\n")
    message(FATAL_ERROR "the host failed (${ran}): ${out}${err}")
endif()
