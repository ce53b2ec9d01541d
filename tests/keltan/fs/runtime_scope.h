#pragma once
// Makes the calling OS thread a vCPU with the epoll engine for the lifetime of
// the object, optionally with the native aio engine set up on it.

#include <gtest/gtest.h>

#include "keltan/fs/aio_wrapper.h"
#include "keltan/io/epoll.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

class RuntimeScope {
public:
    explicit RuntimeScope(int libaio_depth = 0) {
        EXPECT_GE(keltan::vcpu_init(), 0);
        keltan::CURRENT->vcpu->master_engine = keltan::new_epoll_master_engine();
        if (libaio_depth > 0) {
            EXPECT_EQ(libaio_wrapper_init(libaio_depth), 0);
        }
    }
    ~RuntimeScope() {
        libaio_wrapper_fini();
        keltan::reset_master_event_engine_default();
        keltan::vcpu_fini();
    }
    RuntimeScope(const RuntimeScope&) = delete;
    RuntimeScope& operator=(const RuntimeScope&) = delete;
};
