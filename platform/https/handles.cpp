#include "platform/https/handles.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace zuq::https {

namespace {

// The callbacks of a handle whose transfer is over: nothing is taken, should libcurl still
// deliver anything while the handle is removed.
std::size_t refuse(char*, std::size_t, std::size_t, void*) {
    return 0;
}

void remove(CURLM* multi, Handles& handles) {
    curl_multi_remove_handle(multi, handles.easy.get());
}

// libcurl gives the time a name lookup took (at least 1 µs) once it has ended.
bool looked_up(CURL* easy) {
    curl_off_t took = 0;
    return curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &took) == CURLE_OK && took > 0;
}

}  // namespace

std::shared_ptr<CURLM> make_multi() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<CURLM>(multi, [](CURLM* m) { curl_multi_cleanup(m); });
}

void let_go(std::shared_ptr<CURLM> multi, std::unique_ptr<Handles> handles, bool finished) {
    if (!multi || !handles || !handles->easy) {
        return;
    }
    CURL* easy = handles->easy.get();
    if (finished || looked_up(easy)) {
        remove(multi.get(), *handles);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, refuse);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, refuse);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    auto owned = std::shared_ptr<Handles>(std::move(handles));
    try {
        // Detached: it ends by itself once the lookup has, and frees what it holds as it ends.
        // The libraries that link this client are never unloaded, so its code outlives every
        // object of theirs.
        std::thread letGo([multi, owned] { remove(multi.get(), *owned); });
        pthread_setname_np(letGo.native_handle(), "hop-letgo");
        letGo.detach();
    } catch (const std::system_error&) {
        remove(multi.get(), *owned);  // no thread to spare: wait here rather than free under it
    }
}

}  // namespace zuq::https
