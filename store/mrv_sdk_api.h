/*
 * One macro list describes the whole library interface, and the loader expands it three times: to
 * declare the pointers, to define them, and to bind them with dlsym. The address found is cast to
 * the type written here, so neither compiler nor linker notices a signature that differs from the
 * library's; the call itself would go wrong. Each row is also mandatory, because one missing
 * symbol makes load() fail. Calls that reach the store take a context, and most return void, so
 * their outcome is read from that context afterwards.
 */
#pragma once
// The C entry points of MorvaSDK, the HDFS client library that the program
// loads at run time, in the order the loader resolves them. The handles are
// opaque: the library allocates them and takes them back through its own
// free entry points. Slots the program always passes as null are `void*`.
//
// X(name, result, (parameters)) for each entry point `mrv_<name>`.

#include <cstdint>

extern "C" {
// Created from an options handle and a root URI, then used to make the contexts that calls run in.
// Two entry points take it back, destroyStore and freeStore, so code that ends a store has to deal
// with both names. The extended-attribute code passes one store handle to each of its list
// fetches.
struct mrv_store;
// A bag of settings filled by setOption, one key and value text per call, and released with
// freeOptions. createStore takes one, and so do listDir, rename and remove; other calls on a path
// have a `void*` in the last place instead and cannot be given options this way.
struct mrv_options;
// Carries the outcome of a call: getHandleCtxErrorCode gives the number and getHandleCtxErrorMsg
// the text. Calls such as mkdir, rename and setXAttr return void, so without reading the code a
// failure goes unnoticed. It is made from a store alone, or from a store and an open file, and
// released with freeHandleCtx.
struct mrv_ctx;
// An open file, as returned by open. Reading, writing, seeking and closing do not take it
// directly: they take a context, and createHandleCtx2 is what ties a context to this handle. close
// works on that context and returns nothing, while the handle itself is released separately with
// freeIOContext.
struct mrv_io;
// The attributes of one path, read through the getters. It comes from getFileStatus,
// getFileLinkStatus or, for one entry of a listing, getListDirFileStatus. Sizes and times are
// signed 64-bit numbers. The parameter names give milliseconds for setTimes but no unit for the
// times read here, so check the unit before passing one to the other.
struct mrv_file_status;
// One page of a directory listing. Entries are fetched by index up to getListDirResultSize. A
// truncated page has more to follow, and getListDirResultNextMarker gives the place to go on from;
// listDir has no marker parameter, which leaves its options handle as the slot that could carry
// it. Release the page with freeListDirResult.
struct mrv_list_result;
// Describes a byte-range lock by offset, length, type, process id and owner, each with its own
// setter and getter. setLock takes a filled one and returns nothing. getLock takes one and also
// returns one, so read the answer from the returned handle, not from the argument.
struct mrv_lock_info;
// One attribute: a namespace number, a name and a value. The value setter has no length parameter,
// so a value ends at its first NUL. The name and value getters return `char*`, which the
// extended-attribute code releases with free(), unlike the `const char*` texts of a file status.
struct mrv_xattr;
// What getXAttrs returns: all attributes of a path at once, as no entry point fetches a single one
// by name. Elements are reached by index through getXAttrsListIterator, and the list is released
// with freeXAttrList.
struct mrv_xattr_list;
}

// clang-format off
#define MRV_SDK_ENTRY_POINTS(X)                                                                       \
    X(createStore, mrv_store*, (mrv_options* options, const char* root_uri))                          \
    X(destroyStore, void, (mrv_store* store))                                                         \
    X(freeStore, void, (mrv_store* store))                                                            \
    X(init, void, (mrv_ctx* ctx, const char* user))                                                   \
    X(createHandleCtx1, mrv_ctx*, (mrv_store* store))                                                 \
    X(createHandleCtx2, mrv_ctx*, (mrv_store* store, mrv_io* io))                                     \
    X(freeHandleCtx, void, (mrv_ctx* ctx))                                                            \
    X(getHandleCtxErrorCode, int32_t, (mrv_ctx* ctx))                                                 \
    X(getHandleCtxErrorMsg, const char*, (mrv_ctx* ctx))                                              \
    X(createOptions, mrv_options*, ())                                                                \
    X(freeOptions, void, (mrv_options* options))                                                      \
    X(setOption, void, (mrv_options* options, const char* key, const char* value))                    \
    X(getFileStatus, mrv_file_status*, (mrv_ctx* ctx, const char* path, void* unused))                \
    X(getFileLinkStatus, mrv_file_status*, (mrv_ctx* ctx, const char* path, void* unused))            \
    X(freeFileStatus, void, (mrv_file_status* status))                                                \
    X(getFileStatusPath, const char*, (mrv_file_status* status))                                      \
    X(getFileStatusUser, const char*, (mrv_file_status* status))                                      \
    X(getFileStatusGroup, const char*, (mrv_file_status* status))                                     \
    X(getFileStatusType, uint8_t, (mrv_file_status* status))                                          \
    X(getFileStatusPerm, uint16_t, (mrv_file_status* status))                                         \
    X(getFileStatusSize, int64_t, (mrv_file_status* status))                                          \
    X(getFileStatusMtime, int64_t, (mrv_file_status* status))                                         \
    X(getFileStatusAtime, int64_t, (mrv_file_status* status))                                         \
    X(listDir, mrv_list_result*, (mrv_ctx* ctx, const char* path, bool flag, mrv_options* options))  \
    X(freeListDirResult, void, (mrv_list_result* result))                                             \
    X(getListDirResultSize, int64_t, (mrv_list_result* result))                                       \
    X(isListDirResultTruncated, bool, (mrv_list_result* result))                                      \
    X(getListDirResultNextMarker, const char*, (mrv_list_result* result))                             \
    X(getListDirFileStatus, mrv_file_status*, (mrv_list_result* result, int64_t index))               \
    X(mkdir, void, (mrv_ctx* ctx, const char* path, int32_t flag, uint32_t mode, void* unused))       \
    X(rename, void, (mrv_ctx* ctx, const char* src, const char* dst, mrv_options* options))           \
    X(remove, void, (mrv_ctx* ctx, const char* path, int32_t flag, mrv_options* options))             \
    X(truncate, void, (mrv_ctx* ctx, const char* path, int64_t length, void* unused))                 \
    X(fallocate, void, (mrv_ctx* ctx, const char* path, int64_t offset, int64_t length,               \
                        int32_t flag, void* unused))                                                  \
    X(setPermission, void, (mrv_ctx* ctx, const char* path, int32_t perm, void* unused))              \
    X(setOwner, void, (mrv_ctx* ctx, const char* path, const char* user, const char* group,           \
                       void* unused))                                                                 \
    X(setTimes, void, (mrv_ctx* ctx, const char* path, int64_t mtime_ms, int64_t atime_ms,            \
                       void* unused))                                                                 \
    X(open, mrv_io*, (mrv_ctx* ctx, const char* path, int32_t flags, uint32_t mode, void* unused))    \
    X(close, void, (mrv_ctx* ctx, void* unused))                                                      \
    X(freeIOContext, void, (mrv_io* io))                                                              \
    X(read, int64_t, (mrv_ctx* ctx, void* buf, uint64_t count, void* unused))                         \
    X(pread, int64_t, (mrv_ctx* ctx, void* buf, uint64_t count, int64_t offset, void* unused))        \
    X(write, int64_t, (mrv_ctx* ctx, const void* buf, uint64_t count, void* unused))                  \
    X(seek, void, (mrv_ctx* ctx, int64_t offset, void* unused))                                       \
    X(tell, int64_t, (mrv_ctx* ctx, void* unused))                                                    \
    X(getFileLength, int64_t, (mrv_ctx* ctx, void* unused))                                           \
    X(flush, void, (mrv_ctx* ctx, void* unused))                                                      \
    X(createLockInfo, mrv_lock_info*, ())                                                             \
    X(freeLockInfo, void, (mrv_lock_info* lock))                                                      \
    X(setLockInfoOffset, void, (mrv_lock_info* lock, int64_t offset))                                 \
    X(getLockInfoOffset, int64_t, (mrv_lock_info* lock))                                              \
    X(setLockInfoLength, void, (mrv_lock_info* lock, int64_t length))                                 \
    X(getLockInfoLength, int64_t, (mrv_lock_info* lock))                                              \
    X(setLockInfoType, void, (mrv_lock_info* lock, int32_t type))                                     \
    X(getLockInfoType, int32_t, (mrv_lock_info* lock))                                                \
    X(setLockInfoPid, void, (mrv_lock_info* lock, int64_t pid))                                       \
    X(getLockInfoPid, int64_t, (mrv_lock_info* lock))                                                 \
    X(setLockInfoOwner, void, (mrv_lock_info* lock, uint64_t owner))                                  \
    X(getLockInfoOwner, uint64_t, (mrv_lock_info* lock))                                              \
    X(setLock, void, (mrv_ctx* ctx, const char* path, mrv_lock_info* lock, void* unused))             \
    X(getLock, mrv_lock_info*, (mrv_ctx* ctx, const char* path, mrv_lock_info* lock, void* unused))   \
    X(createSymlink, void, (mrv_ctx* ctx, const char* target, const char* link, int32_t flag,         \
                            void* unused))                                                            \
    X(getLinkTarget, char*, (mrv_ctx* ctx, const char* path, void* unused))                           \
    X(createXAttr, mrv_xattr*, ())                                                                    \
    X(freeXAttr, void, (mrv_xattr* xattr))                                                            \
    X(setXAttrNamespace, void, (mrv_xattr* xattr, int32_t ns))                                        \
    X(getXAttrNamespace, int32_t, (mrv_xattr* xattr))                                                 \
    X(setXAttrName, void, (mrv_xattr* xattr, const char* name))                                       \
    X(getXAttrName, char*, (mrv_xattr* xattr))                                                        \
    X(setXAttrValue, void, (mrv_xattr* xattr, const char* value))                                     \
    X(getXAttrValue, char*, (mrv_xattr* xattr))                                                       \
    X(getXAttrs, mrv_xattr_list*, (mrv_ctx* ctx, const char* path, void* unused))                     \
    X(freeXAttrList, void, (mrv_xattr_list* list))                                                    \
    X(getXAttrListSize, int64_t, (mrv_xattr_list* list))                                              \
    X(getXAttrsListIterator, mrv_xattr*, (mrv_xattr_list* list, int64_t index))                       \
    X(setXAttr, void, (mrv_ctx* ctx, const char* path, mrv_xattr* xattr, int32_t flag, void* unused)) \
    X(removeXAttr, void, (mrv_ctx* ctx, const char* path, mrv_xattr* xattr, void* unused))
// clang-format on

// The library's file name, looked up by the loader.
inline constexpr const char MRV_SDK_LIBRARY_NAME[] = "libmorvasdk_c.so.6";
