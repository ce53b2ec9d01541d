/*
 * Answers calls to an object store with fixed values and keeps no state, so the order of calls
 * makes no difference. Operations fail at once with a negative errno, leaving their arguments
 * unread and their output parameters unwritten; the backend type, the options and the credentials
 * setter answer without an error code. A derived class replaces single slots, and a call its test
 * did not foresee then surfaces as an error instead of a made-up success.
 */
#pragma once
// A store for tests that stands behind the IObjStore interface without a
// backend: every slot the interface requires refuses with -EOPNOTSUPP, and
// the interface's own default bodies are left as they are. Tests derive from
// it and override only what they watch.

#include <cerrno>

#include "store/obj_store.h"

namespace ZelFileSystem::testing {

class StubObjStore : public IObjStore {
public:
    int get_backend_type() const override { return OBJ_STORE_BACKEND; }
    // Drops the credentials; nothing is moved out of the argument, so the caller's object keeps
    // its values.
    void set_credentials(CredentialParameters&&) override {}
    // Null, so a test whose code reads options through the store has to override this.
    const ObjStoreOptions* get_options() const override { return nullptr; }
    // The code differs from -ENOENT, so a caller that tells the two apart does not take the
    // refusal for a missing object.
    int head_object(std::string_view, ObjectHeaderMeta&) override { return -EOPNOTSUPP; }
    ssize_t get_object_range(std::string_view, const iovec*, int, off_t, std::string*) override {
        return -EOPNOTSUPP;
    }
    ssize_t put_object(std::string_view, const iovec*, int, uint64_t*, unsigned) override {
        return -EOPNOTSUPP;
    }
    // No handle is stored on refusal, so a caller must check the result before it uses the
    // pointer.
    int open_object(std::string_view, int, unsigned, RawObjHandle**) override {
        return -EOPNOTSUPP;
    }
    int copy_object(std::string_view, std::string_view, bool, bool) override { return -EOPNOTSUPP; }
    int rename_object(std::string_view, std::string_view, bool, bool) override {
        return -EOPNOTSUPP;
    }
    int rename_dir(std::string_view, std::string_view, bool) override { return -EOPNOTSUPP; }
    int delete_object(std::string_view) override { return -EOPNOTSUPP; }
    int stat(std::string_view, struct stat*, std::string*) override { return -EOPNOTSUPP; }
    int list_dir(std::string_view, std::vector<ObjDirent>&, std::string*) override {
        return -EOPNOTSUPP;
    }
    int check_bucket(bool) override { return -EOPNOTSUPP; }
    // The flag keeps whatever the caller put in it; only the return value tells that nothing was
    // decided.
    int is_dir_empty(std::string_view, bool&) override { return -EOPNOTSUPP; }
    int get_symlink(std::string_view, std::string&) override { return -EOPNOTSUPP; }
    ssize_t put_symlink(std::string_view, std::string_view) override { return -EOPNOTSUPP; }
    ssize_t append_object(std::string_view, const iovec*, int, off_t, uint64_t*, bool) override {
        return -EOPNOTSUPP;
    }
    int init_multipart_upload(std::string_view, void**) override { return -EOPNOTSUPP; }
    ssize_t upload_part(void*, const iovec*, int, int, uint64_t*) override { return -EOPNOTSUPP; }
    int upload_part_copy(void*, off_t, size_t, int, uint64_t*) override { return -EOPNOTSUPP; }
    int complete_multipart_upload(void*, uint64_t*, std::string*) override { return -EOPNOTSUPP; }
    int abort_multipart_upload(void*) override { return -EOPNOTSUPP; }
    int delete_objects_under_dir(std::string_view, const std::vector<std::string_view>&) override {
        return -EOPNOTSUPP;
    }
    // Neither runs the callback nor touches the list, so a test that counts callbacks sees none.
    int list_dir_descendants(std::string_view, std::vector<std::string>&, std::function<bool()>,
                             bool*) override {
        return -EOPNOTSUPP;
    }
    int truncate_object(std::string_view, size_t) override { return -EOPNOTSUPP; }
    int set_permission(std::string_view, unsigned) override { return -EOPNOTSUPP; }
    int set_owner(std::string_view, unsigned, unsigned, int) override { return -EOPNOTSUPP; }
    int set_lock(std::string_view, off_t, off_t, short, long, uint64_t) override {
        return -EOPNOTSUPP;
    }
    int get_lock(std::string_view, off_t&, off_t&, short&, long&, uint64_t) override {
        return -EOPNOTSUPP;
    }
    int set_xattr(std::string_view, const char*, const char*, size_t, int) override {
        return -EOPNOTSUPP;
    }
    int get_xattr(std::string_view, const char*, char*, size_t) override { return -EOPNOTSUPP; }
    int list_xattr(std::string_view, char*, size_t) override { return -EOPNOTSUPP; }
    int remove_xattr(std::string_view, const char*) override { return -EOPNOTSUPP; }
};

}  // namespace ZelFileSystem::testing
