#pragma once

// The libcurl handles of one hop of a transfer, and how they are let go.
//
// libcurl looks each name up on a thread of its own. Removing an easy handle from its multi
// handle while that lookup runs waits for the lookup to end, and the system's resolver may take
// many seconds. libcurl's way around the wait (CURLOPT_QUICK_EXIT, which leaves the lookup's
// thread to end by itself) races with the lookup's own end in the libcurl this platform ships
// (before 8.14): when the two meet, the lookup's state is freed twice. So a hop that ends before
// libcurl is done with it hands its handles to a thread of their own, which removes them, waiting
// there for the lookup, and then frees them with everything they point to.

#include <curl/curl.h>

#include <memory>

namespace zuq::https {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// A multi handle, cleaned up when its last owner lets go: the transfer, or the thread that lets
// the transfer's last hop go. Null when libcurl cannot make one.
std::shared_ptr<CURLM> make_multi();

// One hop's easy handle and what it points to, so that they all live exactly as long.
struct Handles {
    List headers;                          // CURLOPT_HTTPHEADER
    List resolve;                          // CURLOPT_RESOLVE
    char errorText[CURL_ERROR_SIZE] = {};  // CURLOPT_ERRORBUFFER
    Easy easy;                             // declared last, so that it is cleaned up first
};

// Removes `handles->easy` from `multi`, to which it was added, and frees everything.
// When libcurl has reported the transfer done (`finished`), or the hop's name lookup has ended,
// this happens here and now. Otherwise the easy handle's callbacks are switched off (nothing of
// the caller's is reached after this returns) and it happens on a detached thread, "hop-letgo",
// which waits there for the lookup and ends once everything is freed. Never waits for a lookup,
// unless no thread can be started: then it waits here rather than free anything under the lookup.
// (Should a transfer look a name up again on a fresh connection, that lookup would be waited for
// here: the one thing never done is to free under a lookup.)
void let_go(std::shared_ptr<CURLM> multi, std::unique_ptr<Handles> handles, bool finished);

}  // namespace zuq::https
