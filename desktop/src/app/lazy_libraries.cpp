// Linked into the desktop programs only, not into the test suites: stand-ins for the functions we
// call in OpenBLAS, oneDNN and the OpenMP runtime (the embedding model, used by the embedding worker),
// libcurl (the web API, uploads, updates and crash reports), PulseAudio (the microphone list) and
// libsodium (update signatures). None of them is needed before the main window's page runs; each
// is loaded the first time one of its functions is called, which keeps their mapping, relocation
// and OpenBLAS's start of its thread pool out of every launch.
#define CURL_DISABLE_TYPECHECK
#include <cblas.h>
#include <curl/curl.h>
#include <oneapi/dnnl/dnnl.h>
#include <pulse/pulseaudio.h>
#include <sodium.h>

#include <cstdarg>

#include "quillo/common/lazy_library.h"

namespace {

using quillo::lazy_library::Library;

// Each object stands for one library and names it by soname, the versioned file name the dynamic
// loader looks up, so a machine needs only the runtime package and not the development symlink.
// The forwards below pass the object on with each function's name, so a function must be paired
// with the library that exports it.
Library openblas{"libopenblas.so.0"};
// Most of the names looked up here never appear in our own sources: g++ writes the GOMP_ calls
// when it translates a parallel loop. A loop with another schedule or construct can make it emit
// other entry points, and each of those needs a forward in the gomp group too.
Library gomp{"libgomp.so.1"};
// The number in the name is part of the contract. The forwards use oneDNN's version 2 interface,
// in which a matmul is described by an operation descriptor and then found through a primitive
// descriptor iterator; version 3 dropped both, so moving to its soname means rewriting that group
// as well.
Library dnnl{"libdnnl.so.2"};
// Besides the forwards, the two hand-written variadic functions look their symbols up through this
// object.
Library curl{"libcurl.so.4"};
Library pulse{"libpulse.so.0"};
Library sodium{"libsodium.so.23"};

}  // namespace

// A forward gives the library, the return type, the name, the parameter list and the argument
// list. Both lists stand in parentheses so that their commas do not split them into further macro
// arguments. The names must come in the same order in both: in cblas_sgemm, m, n and k are all
// blasint, so swapping two of them would still compile and would multiply matrices of the wrong
// shape. A library function newly called elsewhere in the program needs its own entry here.
QUILLO_FORWARD(openblas, void, openblas_set_num_threads, (int threads), (threads))
QUILLO_FORWARD(openblas, void, cblas_sgemm,
               (const CBLAS_ORDER order, const CBLAS_TRANSPOSE trans_a, const CBLAS_TRANSPOSE trans_b, const blasint m,
                const blasint n, const blasint k, const float alpha, const float* a, const blasint lda, const float* b,
                const blasint ldb, const float beta, float* c, const blasint ldc),
               (order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc))

// oneDNN's C interface, which its C++ header wraps (the BF16 matrix products).
QUILLO_FORWARD(dnnl, dnnl_cpu_isa_t, dnnl_get_effective_cpu_isa, (void), ())
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_engine_create, (dnnl_engine_t * engine, dnnl_engine_kind_t kind, size_t index),
               (engine, kind, index))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_engine_destroy, (dnnl_engine_t engine), (engine))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_stream_create, (dnnl_stream_t * stream, dnnl_engine_t engine, unsigned flags),
               (stream, engine, flags))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_stream_wait, (dnnl_stream_t stream), (stream))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_stream_destroy, (dnnl_stream_t stream), (stream))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_memory_desc_init_by_tag,
               (dnnl_memory_desc_t * memory_desc, int ndims, const dnnl_dims_t dims, dnnl_data_type_t data_type,
                dnnl_format_tag_t tag),
               (memory_desc, ndims, dims, data_type, tag))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_memory_create,
               (dnnl_memory_t * memory, const dnnl_memory_desc_t* memory_desc, dnnl_engine_t engine, void* handle),
               (memory, memory_desc, engine, handle))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_memory_destroy, (dnnl_memory_t memory), (memory))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_matmul_desc_init,
               (dnnl_matmul_desc_t * matmul_desc, const dnnl_memory_desc_t* src_desc,
                const dnnl_memory_desc_t* weights_desc, const dnnl_memory_desc_t* bias_desc,
                const dnnl_memory_desc_t* dst_desc),
               (matmul_desc, src_desc, weights_desc, bias_desc, dst_desc))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_primitive_desc_iterator_create,
               (dnnl_primitive_desc_iterator_t * iterator, const_dnnl_op_desc_t op_desc, const_dnnl_primitive_attr_t attr,
                dnnl_engine_t engine, const_dnnl_primitive_desc_t hint_forward_primitive_desc),
               (iterator, op_desc, attr, engine, hint_forward_primitive_desc))
QUILLO_FORWARD(dnnl, dnnl_primitive_desc_t, dnnl_primitive_desc_iterator_fetch,
               (const_dnnl_primitive_desc_iterator_t iterator), (iterator))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_primitive_desc_iterator_destroy, (dnnl_primitive_desc_iterator_t iterator),
               (iterator))
QUILLO_FORWARD(dnnl, const dnnl_memory_desc_t*, dnnl_primitive_desc_query_md,
               (const_dnnl_primitive_desc_t primitive_desc, dnnl_query_t what, int index), (primitive_desc, what, index))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_primitive_desc_destroy, (dnnl_primitive_desc_t primitive_desc), (primitive_desc))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_primitive_create,
               (dnnl_primitive_t * primitive, const_dnnl_primitive_desc_t primitive_desc), (primitive, primitive_desc))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_primitive_execute,
               (const_dnnl_primitive_t primitive, dnnl_stream_t stream, int nargs, const dnnl_exec_arg_t* args),
               (primitive, stream, nargs, args))
QUILLO_FORWARD(dnnl, dnnl_status_t, dnnl_primitive_destroy, (dnnl_primitive_t primitive), (primitive))

// The OpenMP runtime's entry points that g++ emits for our parallel loops (libgomp's ABI). The
// team's threads call the loop functions too; the look-up behind each is thread-safe.
QUILLO_FORWARD(gomp, void, GOMP_parallel, (void (*fn)(void*), void* data, unsigned threads, unsigned flags),
               (fn, data, threads, flags))
QUILLO_FORWARD(gomp, bool, GOMP_loop_ull_nonmonotonic_dynamic_start,
               (bool up, unsigned long long start, unsigned long long end, unsigned long long step,
                unsigned long long chunk, unsigned long long* first, unsigned long long* last),
               (up, start, end, step, chunk, first, last))
QUILLO_FORWARD(gomp, bool, GOMP_loop_ull_nonmonotonic_dynamic_next, (unsigned long long* first, unsigned long long* last),
               (first, last))
QUILLO_FORWARD(gomp, void, GOMP_loop_end_nowait, (void), ())
QUILLO_FORWARD(gomp, int, omp_in_parallel, (void), ())
QUILLO_FORWARD(gomp, void, omp_set_num_threads, (int threads), (threads))

QUILLO_FORWARD(curl, CURLcode, curl_global_init, (long flags), (flags))
QUILLO_FORWARD(curl, CURL*, curl_easy_init, (void), ())
QUILLO_FORWARD(curl, void, curl_easy_cleanup, (CURL * handle), (handle))
QUILLO_FORWARD(curl, void, curl_easy_reset, (CURL * handle), (handle))
QUILLO_FORWARD(curl, CURLcode, curl_easy_perform, (CURL * handle), (handle))
QUILLO_FORWARD(curl, const char*, curl_easy_strerror, (CURLcode code), (code))
QUILLO_FORWARD(curl, curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))
QUILLO_FORWARD(curl, void, curl_slist_free_all, (curl_slist * list), (list))
QUILLO_FORWARD(curl, CURLM*, curl_multi_init, (void), ())
QUILLO_FORWARD(curl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
QUILLO_FORWARD(curl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* handle), (multi, handle))
QUILLO_FORWARD(curl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* handle), (multi, handle))
QUILLO_FORWARD(curl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
QUILLO_FORWARD(curl, CURLMcode, curl_multi_poll,
               (CURLM * multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready),
               (multi, extra, count, timeout_ms, ready))
QUILLO_FORWARD(curl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))

// The two variadic calls pass their one argument on with the type its option or item names, as
// libcurl itself reads it.
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    using Function = CURLcode (*)(CURL*, CURLoption, ...);
    // Looked up on the first call only; the language makes a static local's initialisation
    // thread-safe, so two threads setting options at once do not race here. The pointer type keeps
    // the "..." because a variadic function has to be called through a variadic type: the calling
    // convention can differ from that of a fixed parameter list.
    static const Function real = reinterpret_cast<Function>(quillo::lazy_library::symbol(curl, "curl_easy_setopt"));
    // The "..." cannot be handed on as it is, and libcurl exports no form of this call that takes
    // a va_list. The one argument therefore has to be read here with a definite type and passed
    // again.
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    // An option's number is the base of its type plus a small index: 0 for long, 10000 for object
    // pointers, 20000 for functions, 30000 for curl_off_t and 40000 for blobs. CURLOPT_TIMEOUT_MS
    // is 155 and takes this branch; CURLOPT_URL is 10002 and CURLOPT_WRITEFUNCTION 20011, so both
    // reach the pointer branch; CURLOPT_INFILESIZE_LARGE is 30115 and is read as curl_off_t.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        // Callers have to pass a real long, such as 1L: reading a long where an int was passed is
        // undefined behaviour, and no conversion takes place through "...".
        result = real(handle, option, va_arg(arguments, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        // Kept apart from long because curl_off_t is 64 bits wide even where long has 32. The
        // upper bound matters: a blob option lies above this range too, but its argument is a
        // pointer.
        result = real(handle, option, va_arg(arguments, curl_off_t));
    } else {
        // Object, function and blob pointers.
        result = real(handle, option, va_arg(arguments, void*));
    }
    // Each va_start needs its va_end in the same function, so the branches store the result and do
    // not return it directly.
    va_end(arguments);
    return result;
}

// No choice by type is needed, unlike for setopt: whether an item yields a long, a double, a
// string or a list, the argument is a pointer to where it goes. CURLINFO_RESPONSE_CODE, for one,
// comes with a long*, which passes through as void* unchanged. The caller must supply a pointer to
// the type the item names. CURL_DISABLE_TYPECHECK, set before curl.h is included, keeps that
// header from replacing this name and curl_easy_setopt with type-checking macros, which would also
// expand in these definitions.
extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO item, ...) {
    using Function = CURLcode (*)(CURL*, CURLINFO, ...);
    // A static of its own, since the symbol differs; it too is filled once, on the first call.
    static const Function real = reinterpret_cast<Function>(quillo::lazy_library::symbol(curl, "curl_easy_getinfo"));
    va_list arguments;
    va_start(arguments, item);
    // Every item is read into the place a pointer names.
    CURLcode result = real(handle, item, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// The main loop is forwarded as its three separate steps, which PulseAudio requires in the order
// prepare, poll, dispatch. The callbacks given to the two information requests run from within
// dispatch, on the thread that drives the loop.
QUILLO_FORWARD(pulse, pa_mainloop*, pa_mainloop_new, (void), ())
QUILLO_FORWARD(pulse, void, pa_mainloop_free, (pa_mainloop * loop), (loop))
QUILLO_FORWARD(pulse, pa_mainloop_api*, pa_mainloop_get_api, (pa_mainloop * loop), (loop))
QUILLO_FORWARD(pulse, int, pa_mainloop_prepare, (pa_mainloop * loop, int timeout), (loop, timeout))
QUILLO_FORWARD(pulse, int, pa_mainloop_poll, (pa_mainloop * loop), (loop))
QUILLO_FORWARD(pulse, int, pa_mainloop_dispatch, (pa_mainloop * loop), (loop))
QUILLO_FORWARD(pulse, pa_context*, pa_context_new, (pa_mainloop_api * api, const char* name), (api, name))
QUILLO_FORWARD(pulse, void, pa_context_unref, (pa_context * context), (context))
QUILLO_FORWARD(pulse, int, pa_context_connect,
               (pa_context * context, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),
               (context, server, flags, api))
QUILLO_FORWARD(pulse, void, pa_context_disconnect, (pa_context * context), (context))
QUILLO_FORWARD(pulse, int, pa_context_errno, (const pa_context* context), (context))
QUILLO_FORWARD(pulse, pa_context_state_t, pa_context_get_state, (const pa_context* context), (context))
QUILLO_FORWARD(pulse, pa_operation*, pa_context_get_server_info,
               (pa_context * context, pa_server_info_cb_t callback, void* data), (context, callback, data))
QUILLO_FORWARD(pulse, pa_operation*, pa_context_get_source_info_list,
               (pa_context * context, pa_source_info_cb_t callback, void* data), (context, callback, data))
QUILLO_FORWARD(pulse, void, pa_operation_cancel, (pa_operation * operation), (operation))
QUILLO_FORWARD(pulse, void, pa_operation_unref, (pa_operation * operation), (operation))
QUILLO_FORWARD(pulse, const char*, pa_strerror, (int error), (error))

QUILLO_FORWARD(sodium, int, sodium_init, (void), ())
QUILLO_FORWARD(sodium, int, crypto_generichash_init,
               (crypto_generichash_state * state, const unsigned char* key, const size_t key_length,
                const size_t out_length),
               (state, key, key_length, out_length))
QUILLO_FORWARD(sodium, int, crypto_generichash_update,
               (crypto_generichash_state * state, const unsigned char* in, unsigned long long length),
               (state, in, length))
QUILLO_FORWARD(sodium, int, crypto_generichash_final,
               (crypto_generichash_state * state, unsigned char* out, const size_t length), (state, out, length))
QUILLO_FORWARD(sodium, int, crypto_sign_verify_detached,
               (const unsigned char* signature, const unsigned char* message, unsigned long long length,
                const unsigned char* key),
               (signature, message, length, key))
