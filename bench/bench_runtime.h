#pragma once
// A vCPU with the epoll engine on the calling thread, for the length of a
// benchmark case.

#include "keltan/io/epoll.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

struct BenchRuntime {
    BenchRuntime() {
        keltan::vcpu_init();
        keltan::CURRENT->vcpu->master_engine = keltan::new_epoll_master_engine();
    }
    ~BenchRuntime() {
        keltan::reset_master_event_engine_default();
        keltan::vcpu_fini();
    }
    BenchRuntime(const BenchRuntime&) = delete;
    BenchRuntime& operator=(const BenchRuntime&) = delete;
};
