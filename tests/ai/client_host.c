/* The C host of the client library's tests; see client_host.h. */

#define _GNU_SOURCE
#include "tests/ai/client_host.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ai/client/zuq_ai_client.h"

enum { max_requests = 512 };

struct request {
    int completions;
    char* text;
    char* error;
    pthread_t caller;
    bool in_call; /* the request's library call has not returned yet */
    bool during_call;
};

/* A box the host still has to complete. */
struct held {
    zuq_ai_box_done done;
    void* box;
    char* answer; /* NULL answers NULL */
    struct held* next;
};

struct library {
    void* handle;
    bool (*connect)(void*, zuq_ai_text_question, zuq_ai_tabs_question, zuq_ai_text_question);
    void (*generate)(const char*, zuq_ai_generation_done, void*);
    void (*generate_qwen)(const char*, zuq_ai_generation_done, void*);
    void (*model)(int32_t, zuq_ai_model_done, void*);
    void (*disconnect)(void);
};

static struct library lib;

/* Everything below is guarded by `lock`; no host function holds it while calling the library. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static struct request requests[max_requests];
static int request_count;
static bool contexts_matched = true;
static char* answers[3]; /* tabs, page, logs */
static enum client_host_answer how[3];
static char* questions;
static char* questions_copy;
static struct held* later;     /* for the answering thread, newest first */
static struct held* held;      /* for client_host_release_held, newest first */
static struct held* main_jobs; /* waiting for client_host_run_main, newest first */
static int main_runs;          /* client_host_run_main calls that answered something */
static int held_count;
static bool answering_started;
static bool answering_stop;
static bool null_box_first;
static pthread_t answering;

/* The host's own context pointer, handed to zuq_ai_connect. */
static int host_context;

static char* copy(const char* s) {
    if (s == NULL) {
        return NULL;
    }
    char* c = strdup(s);
    if (c == NULL) {
        abort();
    }
    return c;
}

static void deadline_in(struct timespec* t, int seconds) {
    clock_gettime(CLOCK_REALTIME, t);
    t->tv_sec += seconds;
}

/* Stores the address of `name` in the function pointer at `fn` (ISO C has no cast for it). */
static void symbol(const char* name, void* fn, size_t size) {
    void* address = dlsym(lib.handle, name);
    memcpy(fn, &address, size);
}

bool client_host_load(const char* library) {
    lib.handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == NULL) {
        fprintf(stderr, "client_host: %s\n", dlerror());
        return false;
    }
    symbol("zuq_ai_connect", &lib.connect, sizeof lib.connect);
    symbol("zuq_ai_generate", &lib.generate, sizeof lib.generate);
    symbol("zuq_ai_generate_qwen", &lib.generate_qwen, sizeof lib.generate_qwen);
    symbol("zuq_ai_model", &lib.model, sizeof lib.model);
    symbol("zuq_ai_disconnect", &lib.disconnect, sizeof lib.disconnect);
    if (!lib.connect || !lib.generate || !lib.generate_qwen || !lib.model || !lib.disconnect) {
        fprintf(stderr, "client_host: a function is missing\n");
        return false;
    }
    return true;
}

static int slot(const char* what) {
    return strcmp(what, "tabs") == 0 ? 0 : strcmp(what, "page") == 0 ? 1 : 2;
}

void client_host_script(const char* tabs, const char* page, const char* logs) {
    pthread_mutex_lock(&lock);
    const char* given[3] = {tabs, page, logs};
    for (int i = 0; i < 3; ++i) {
        free(answers[i]);
        answers[i] = copy(given[i]);
    }
    pthread_mutex_unlock(&lock);
}

void client_host_answer(const char* what, enum client_host_answer h) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < 3; ++i) {
        if (what == NULL || slot(what) == i) {
            how[i] = h;
        }
    }
    pthread_mutex_unlock(&lock);
}

/* Appends to the question record; with the lock held. */
static void record(const char* kind, const char* tab) {
    size_t old = questions ? strlen(questions) : 0;
    size_t add = strlen(kind) + (tab ? strlen(tab) + 1 : 0) + 2;
    char* grown = realloc(questions, old + add);
    if (grown == NULL) {
        abort();
    }
    questions = grown;
    snprintf(questions + old, add, "%s%s%s%s", old ? "\n" : "", kind, tab ? ":" : "",
             tab ? tab : "");
}

static void* answer_later(void* unused) {
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        while (later == NULL && !answering_stop) {
            pthread_cond_wait(&changed, &lock);
        }
        if (later == NULL) {
            break;
        }
        struct held* h = later;
        later = h->next;
        pthread_mutex_unlock(&lock);
        h->done(h->box, h->answer);
        free(h->answer);
        free(h);
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

/* Answers one question as scripted. */
static void question(void* ctx, const char* kind, const char* tab, zuq_ai_box_done done,
                     void* box) {
    const int i = slot(kind);
    pthread_mutex_lock(&lock);
    if (ctx != &host_context) {
        contexts_matched = false;
    }
    record(kind, tab);
    char* answer = copy(answers[i]);
    const enum client_host_answer h = how[i];
    if (null_box_first) {
        done(NULL, "to no box");
    }
    if (h == CLIENT_HOST_ON_MAIN) {
        struct held* entry = malloc(sizeof *entry);
        if (entry == NULL) {
            abort();
        }
        *entry = (struct held){done, box, answer, main_jobs};
        main_jobs = entry;
        const int runs = main_runs;
        pthread_cond_broadcast(&changed);
        while (main_runs == runs) {
            pthread_cond_wait(&changed, &lock);
        }
        pthread_mutex_unlock(&lock);
        return;
    }
    if (h != CLIENT_HOST_AT_ONCE) {
        struct held* entry = malloc(sizeof *entry);
        if (entry == NULL) {
            abort();
        }
        *entry = (struct held){done, box, answer, NULL};
        if (h == CLIENT_HOST_LATER) {
            if (!answering_started) {
                answering_started = true;
                pthread_create(&answering, NULL, answer_later, NULL);
                pthread_setname_np(answering, "host-answerer");
            }
            entry->next = later;
            later = entry;
        } else {
            entry->next = held;
            held = entry;
            ++held_count;
        }
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        return;
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    done(box, answer);
    free(answer);
}

static void ask_page(void* ctx, const char* tab, zuq_ai_box_done done, void* box) {
    question(ctx, "page", tab, done, box);
}

static void ask_logs(void* ctx, const char* tab, zuq_ai_box_done done, void* box) {
    question(ctx, "logs", tab, done, box);
}

static void ask_tabs(void* ctx, zuq_ai_box_done done, void* box) {
    question(ctx, "tabs", NULL, done, box);
}

bool client_host_connect(bool complete) {
    return lib.connect(&host_context, ask_page, ask_tabs, complete ? ask_logs : NULL);
}

void client_host_disconnect(void) {
    lib.disconnect();
}

static void completed(struct request* r, const char* text, const char* error) {
    pthread_mutex_lock(&lock);
    if (r < requests || r >= requests + max_requests) {
        contexts_matched = false;
    } else if (r->completions++ == 0) {
        r->text = copy(text);
        r->error = copy(error);
        r->during_call = r->in_call && pthread_equal(r->caller, pthread_self());
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void generation_done(void* ctx, const char* text, const char* error) {
    completed(ctx, text, error);
}

static void model_done(void* ctx, const char* result) {
    completed(ctx, result, NULL);
}

static struct request* begin(int* n) {
    pthread_mutex_lock(&lock);
    if (request_count == max_requests) {
        abort();
    }
    *n = request_count++;
    struct request* r = &requests[*n];
    r->caller = pthread_self();
    r->in_call = true;
    pthread_mutex_unlock(&lock);
    return r;
}

static void end(struct request* r) {
    pthread_mutex_lock(&lock);
    r->in_call = false;
    pthread_mutex_unlock(&lock);
}

int client_host_generate(bool qwen, const char* prompt) {
    int n;
    struct request* r = begin(&n);
    (qwen ? lib.generate_qwen : lib.generate)(prompt, generation_done, r);
    end(r);
    return n;
}

int client_host_model(int32_t op) {
    int n;
    struct request* r = begin(&n);
    lib.model(op, model_done, r);
    end(r);
    return n;
}

void client_host_generate_without_completion(bool qwen, const char* prompt) {
    (qwen ? lib.generate_qwen : lib.generate)(prompt, NULL, NULL);
}

void client_host_model_without_completion(int32_t op) {
    lib.model(op, NULL, NULL);
}

bool client_host_wait(int n, int seconds) {
    struct timespec t;
    deadline_in(&t, seconds);
    pthread_mutex_lock(&lock);
    int rc = 0;
    while (requests[n].completions == 0 && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&changed, &lock, &t);
    }
    const bool done = requests[n].completions > 0;
    pthread_mutex_unlock(&lock);
    return done;
}

int client_host_completions(int n) {
    pthread_mutex_lock(&lock);
    const int c = requests[n].completions;
    pthread_mutex_unlock(&lock);
    return c;
}

const char* client_host_text(int n) {
    pthread_mutex_lock(&lock);
    const char* t = requests[n].text;
    pthread_mutex_unlock(&lock);
    return t;
}

const char* client_host_error(int n) {
    pthread_mutex_lock(&lock);
    const char* e = requests[n].error;
    pthread_mutex_unlock(&lock);
    return e;
}

bool client_host_completed_during_call(int n) {
    pthread_mutex_lock(&lock);
    const bool during = requests[n].during_call;
    pthread_mutex_unlock(&lock);
    return during;
}

bool client_host_contexts_matched(void) {
    pthread_mutex_lock(&lock);
    const bool matched = contexts_matched;
    pthread_mutex_unlock(&lock);
    return matched;
}

const char* client_host_questions(void) {
    pthread_mutex_lock(&lock);
    free(questions_copy);
    questions_copy = copy(questions ? questions : "");
    pthread_mutex_unlock(&lock);
    return questions_copy;
}

bool client_host_wait_held(int count, int seconds) {
    struct timespec t;
    deadline_in(&t, seconds);
    pthread_mutex_lock(&lock);
    int rc = 0;
    while (held_count < count && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&changed, &lock, &t);
    }
    const bool reached = held_count >= count;
    pthread_mutex_unlock(&lock);
    return reached;
}

/* Completes every box of the list `h` with its answer and frees the list; without the lock. */
static void complete_all(struct held* h) {
    while (h != NULL) {
        struct held* next = h->next;
        h->done(h->box, h->answer);
        free(h->answer);
        free(h);
        h = next;
    }
}

void client_host_release_held(void) {
    pthread_mutex_lock(&lock);
    struct held* h = held;
    held = NULL;
    held_count = 0;
    pthread_mutex_unlock(&lock);
    complete_all(h);
}

bool client_host_wait_main(int seconds) {
    struct timespec t;
    deadline_in(&t, seconds);
    pthread_mutex_lock(&lock);
    int rc = 0;
    while (main_jobs == NULL && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&changed, &lock, &t);
    }
    const bool waiting = main_jobs != NULL;
    pthread_mutex_unlock(&lock);
    return waiting;
}

void client_host_run_main(void) {
    pthread_mutex_lock(&lock);
    struct held* h = main_jobs;
    main_jobs = NULL;
    pthread_mutex_unlock(&lock);
    if (h == NULL) {
        return;
    }
    complete_all(h);
    pthread_mutex_lock(&lock);
    ++main_runs;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

void client_host_disconnect_under_lock(void) {
    pthread_mutex_lock(&lock);
    lib.disconnect();
    pthread_mutex_unlock(&lock);
}

void client_host_connect_under_lock(void) {
    pthread_mutex_lock(&lock);
    lib.connect(&host_context, ask_page, ask_tabs, ask_logs);
    pthread_mutex_unlock(&lock);
}

void client_host_complete_null_box_first(bool on) {
    pthread_mutex_lock(&lock);
    null_box_first = on;
    pthread_mutex_unlock(&lock);
}

void client_host_finish(void) {
    client_host_release_held();
    client_host_run_main();
    pthread_mutex_lock(&lock);
    answering_stop = true;
    const bool started = answering_started;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    if (started) {
        pthread_join(answering, NULL);
    }
    pthread_mutex_lock(&lock);
    for (int i = 0; i < request_count; ++i) {
        free(requests[i].text);
        free(requests[i].error);
        requests[i].text = requests[i].error = NULL;
    }
    for (int i = 0; i < 3; ++i) {
        free(answers[i]);
        answers[i] = NULL;
    }
    free(questions);
    free(questions_copy);
    questions = questions_copy = NULL;
    for (int i = 0; i < 3; ++i) {
        how[i] = CLIENT_HOST_AT_ONCE;
    }
    null_box_first = false;
    answering_started = answering_stop = false;
    contexts_matched = true;
    pthread_mutex_unlock(&lock);
}
