/*
 * Builds the 400 error that handlers return when request params fail to parse.
 */
#include "ptyd/daemon/serve/error.hpp"

namespace zuq_ptyd::serve {

MethodError bad_params(std::string_view reader_error) {
    return MethodError{"引数が不正です: " + std::string(reader_error), 400};
}

}  // namespace zuq_ptyd::serve
