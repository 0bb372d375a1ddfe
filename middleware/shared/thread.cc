/*
 * Starts threads and turns start failures into errors instead of exceptions or crashes.
 * StartDetached hands a heap-held function through pthread_create and gives up ownership only once
 * the thread exists. StartJoinable wraps std::thread and catches the system_error it throws. Both
 * report failures as "cannot start a thread: <reason>".
 */
#include "middleware/shared/thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace tavo {
namespace {

// err is an errno-style code from pthread or std::system_error.
Error ThreadError(int err) {
    return Wrap("cannot start a thread", Error(ErrnoText(err)));
}

}  // namespace

Status StartDetached(std::move_only_function<void()> fn, std::size_t stack_bytes) {
    // The function is moved to the heap so its address can pass through pthread_create's void*
    // argument and outlive this call.
    auto heap = std::make_unique<std::move_only_function<void()>>(std::move(fn));
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return Fail(ThreadError(rc));
    int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A stack size of 0 keeps the attribute's default; an invalid size fails here before any
    // thread starts.
    if (rc == 0 && stack_bytes != 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t t;
    if (rc == 0) {
        rc = pthread_create(
            &t, &attr,
            [](void* p) -> void* {
                // The new thread takes ownership and frees the function when it returns.
                std::unique_ptr<std::move_only_function<void()>> f(
                    static_cast<std::move_only_function<void()>*>(p));
                (*f)();
                return nullptr;
            },
            heap.get());
    }
    // The attribute is destroyed on both paths; the thread keeps no reference to it.
    pthread_attr_destroy(&attr);
    // On failure heap still owns the function, so it is freed without having run.
    if (rc != 0) return Fail(ThreadError(rc));
    (void)heap.release();  // the thread owns it now
    return {};
}

Result<std::thread> StartJoinable(std::move_only_function<void()> fn) {
    try {
        return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
        // The system_error's code value serves as the errno for the message.
        return Fail(ThreadError(e.code().value()));
    }
}

}  // namespace tavo
