/*
 * A host application written in C, for the client library's tests. It loads libZUQAIClient with
 * dlopen, registers its three question functions and records every completion it receives.
 *
 * Questions are answered from the script below: at once, later from a thread of the host's own, or
 * held until client_host_release_held(). Each question is recorded as "tabs", "page:<tab>" or
 * "logs:<tab>". Requests are numbered from 0; a request's completions are counted, so that tests
 * can tell that each ran exactly once.
 */
#ifndef ZUQ_TESTS_AI_CLIENT_HOST_H
#define ZUQ_TESTS_AI_CLIENT_HOST_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum client_host_answer {
    CLIENT_HOST_AT_ONCE, /* completes the box inside the question */
    CLIENT_HOST_LATER,   /* returns, then completes the box from the host's answering thread */
    CLIENT_HOST_HOLD,    /* keeps the box until client_host_release_held() */
    CLIENT_HOST_ON_MAIN, /* waits inside the question until client_host_run_main() has answered it,
                            as a UI host does that asks its main thread */
};

/* Loads the library; false (with a message on stderr) when it or one of its functions is missing.
 */
bool client_host_load(const char* library);

/* The answers to the questions; NULL answers NULL. The strings are copied. */
void client_host_script(const char* tabs, const char* page, const char* logs);
/* How the next questions are answered; `what` is "tabs", "page", "logs" or NULL for all three. */
void client_host_answer(const char* what, enum client_host_answer how);

/* zuq_ai_connect with the host's functions; `complete` false passes NULL for the logs question. */
bool client_host_connect(bool complete);
void client_host_disconnect(void);

/* Start a request and return its number. A NULL prompt is passed on as NULL. */
int client_host_generate(bool qwen, const char* prompt);
int client_host_model(int32_t op);
/* A generation with a NULL completion: the library must not call anything. */
void client_host_generate_without_completion(bool qwen, const char* prompt);
void client_host_model_without_completion(int32_t op);

/* Waits up to `seconds` until request `n` has completed at least once. */
bool client_host_wait(int n, int seconds);
/* Completions of request `n` so far, and what the first one carried (NULL for a NULL argument). */
int client_host_completions(int n);
const char* client_host_text(int n);
const char* client_host_error(int n);
/* True when the first completion of `n` ran on the thread that made the request, before it
 * returned. */
bool client_host_completed_during_call(int n);
/* True when every completion passed the request's own context pointer. */
bool client_host_contexts_matched(void);

/* Questions so far, in order, joined by "\n"; valid until the next call of the host. */
const char* client_host_questions(void);
/* Waits up to `seconds` until `count` boxes are held. */
bool client_host_wait_held(int count, int seconds);
/* Completes every held box with its scripted answer (on the calling thread). */
void client_host_release_held(void);

/* Waits up to `seconds` until a question waits for the main thread. */
bool client_host_wait_main(int seconds);
/* The host's main thread: answers the questions that wait for it (on the calling thread). */
void client_host_run_main(void);

/* zuq_ai_disconnect while holding the lock that the host's question and completion functions
   take, as a host does that closes the connection from inside its own critical section. */
void client_host_disconnect_under_lock(void);
/* zuq_ai_connect in the same way, replacing the connection. */
void client_host_connect_under_lock(void);

/* With `on`, every question first calls the box completion with a NULL box (under the host's lock:
   the library must neither call back nor block). */
void client_host_complete_null_box_first(bool on);

/* Stops the answering thread after it has completed every box it was given; releases the held. */
void client_host_finish(void);

#ifdef __cplusplus
}
#endif

#endif
