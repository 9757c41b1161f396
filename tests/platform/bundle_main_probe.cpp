// Prints what Bundle::main() finds for the running executable: the bundle's folder and its
// short version, or "none".

#include <cstdio>

#include "platform/bundle/bundle.hpp"

int main() {
    auto bundle = zuq::platform::Bundle::main();
    if (!bundle) {
        std::puts("none");
        return 0;
    }
    std::printf("%s %s\n", bundle->bundlePath().c_str(),
                bundle->infoString("CFBundleShortVersionString").value_or("-").c_str());
    return 0;
}
