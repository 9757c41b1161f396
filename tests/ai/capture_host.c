/*
 * A host program as a new user writes one: it loads the client library, asks one question and
 * prints the answer. It leaves one descriptor open across exec (argv[2], opened without
 * O_CLOEXEC), as careless hosts do. Usage: capture_host LIBRARY FILE
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "tests/ai/client_host.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const int kept = open(argv[2], O_RDONLY);
    if (kept < 0 || !client_host_load(argv[1]) || !client_host_connect(true)) {
        return 3;
    }
    const int n = client_host_generate(false, "snapshots:captured");
    if (!client_host_wait(n, 30)) {
        return 4;
    }
    const char* text = client_host_text(n);
    printf("%s\n", text != NULL ? text : "(null)");
    fflush(stdout);
    client_host_disconnect();
    client_host_finish();
    close(kept);
    return 0;
}
