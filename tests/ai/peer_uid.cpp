/*
 * Gives up root in the order the kernel needs: keep-caps first, groups and gid while still
 * privileged, then uid, and last the cut to two capabilities.
 */
#include "tests/ai/peer_uid.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zuq::test {

bool become_foreign_user_keeping_file_access() {
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(unprivileged_uid, unprivileged_uid, unprivileged_uid) != 0 ||
        ::setresuid(unprivileged_uid, unprivileged_uid, unprivileged_uid) != 0) {
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    const unsigned keep = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Leaving uid 0 clears the effective set even with keep-caps, so it is raised again here.
    data[0].effective = keep;
    data[0].permitted = keep;
    return ::syscall(SYS_capset, &header, data) == 0 && ::getuid() == unprivileged_uid;
}

}  // namespace zuq::test
