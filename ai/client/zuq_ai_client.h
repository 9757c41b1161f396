/*
 * libZUQAIClient: how a host application reaches the ZUQ AI assistant service.
 *
 * The host connects once, registering three question functions that the service uses to read the
 * host's tabs, a tab's page text and a tab's logs. It then asks for answers and model actions; each
 * request that is accepted (see each function) completes exactly once: when the service replies,
 * or when the connection fails or is replaced or closed first. The service is started on demand by
 * the first request after a connect; connecting alone sends nothing.
 *
 * Threads: a completion runs either on the calling thread before the function returns (the
 * library's own refusals, below) or later on the connection's thread. Question functions run on
 * the connection's thread. Requests may come from any thread, but zuq_ai_connect and
 * zuq_ai_disconnect must not run while any other function of this library runs. No function of
 * the library waits for a question or completion function of the host, so the host may call
 * them from a thread that such a function waits for, and while holding a lock that such a
 * function takes. The library stays loaded once loaded (dlclose does not unload it), since its
 * threads may still be finishing a closed connection.
 *
 * Strings: every string the library hands to the host is NUL-terminated UTF-8 and valid only during
 * that call; copy what you keep. The library copies the host's strings before it returns (or, for a
 * box result, during the box completion), never frees them and never keeps them.
 *
 * Compiles as C11 and as C++.
 */
#ifndef ZUQ_AI_CLIENT_H
#define ZUQ_AI_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUQ_AI_EXPORT __attribute__((visibility("default")))

/* Completion of a generation: an answer text and a NULL error, or a NULL text and an error. */
typedef void (*zuq_ai_generation_done)(void* ctx, const char* text, const char* error);

/* Completion of a model request: the status string or the partial answer; never NULL. */
typedef void (*zuq_ai_model_done)(void* ctx, const char* result);

/*
 * Hands a question's answer back to the library: `box` is the box the question came with, `result`
 * the answer (NULL for none). Call it exactly once per box, from any thread, during the question
 * or later; the call releases the box, so never use that box again. A NULL box is ignored. Until
 * it is called, the service's request that asked waits, without a time limit.
 */
typedef void (*zuq_ai_box_done)(void* box, const char* result);

/* Page-text and log questions: the text of tab `tab` (valid only during this call). */
typedef void (*zuq_ai_text_question)(void* ctx, const char* tab, zuq_ai_box_done done, void* box);

/*
 * Tab-list question: the tabs as one text, one tab per line, separated by line feeds. A carriage
 * return followed by a line feed does not separate tabs; empty lines are dropped.
 */
typedef void (*zuq_ai_tabs_question)(void* ctx, zuq_ai_box_done done, void* box);

/*
 * Connects to the service, replacing an earlier connection whose pending requests then complete
 * with errors, as with zuq_ai_disconnect. Never waits for the earlier connection. `ctx` (may be
 * NULL) is passed unchanged to every question function. Returns false, and changes nothing, when
 * any of the three functions is NULL.
 */
ZUQ_AI_EXPORT bool zuq_ai_connect(void* ctx, zuq_ai_text_question page, zuq_ai_tabs_question tabs,
                                  zuq_ai_text_question logs);

/*
 * Asks for an answer to `prompt` from the on-device model (zuq_ai_generate) or the local model
 * (zuq_ai_generate_qwen). Nothing at all happens when `prompt` or `done` is NULL. Otherwise `done`
 * runs once with `ctx`: with the answer, or with the service's error string, or with one of
 *   "not-connected"   no connection (on the calling thread)
 *   "xpc-unavailable" the service does not offer the expected interface (on the calling thread)
 *   "xpc: " + reason  the connection failed, was replaced or was closed before the reply
 *   "empty"           the service replied with neither text nor error
 * The prompt is copied before the function returns; invalid UTF-8 in it becomes U+FFFD.
 */
ZUQ_AI_EXPORT void zuq_ai_generate(const char* prompt, zuq_ai_generation_done done, void* ctx);
ZUQ_AI_EXPORT void zuq_ai_generate_qwen(const char* prompt, zuq_ai_generation_done done, void* ctx);

/*
 * Model management and the partial answer. `op`: 1 fetch, 2 stop, 3 erase (each answers the status
 * string), 4 the partial answer so far (may be ""), any other value the status string. Nothing
 * happens when `done` is NULL; otherwise `done` runs once with `ctx` and the reply, or with "" when
 * there is no connection or the connection fails.
 */
ZUQ_AI_EXPORT void zuq_ai_model(int32_t op, zuq_ai_model_done done, void* ctx);

/*
 * Closes the connection, if any, and returns without waiting for it: its pending requests complete
 * with errors on the connection's thread, once each, possibly after this returns (as soon as a
 * question function still running there has returned). A box of the closed connection completed
 * later is released and goes nowhere.
 */
ZUQ_AI_EXPORT void zuq_ai_disconnect(void);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_AI_CLIENT_H */
