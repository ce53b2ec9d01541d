#pragma once
// Named fault points. A point does nothing unless a test has installed an
// injector in g_fault_injector and armed the point; the program never does,
// so every point costs one null test:
//
//   ZELFS_FAULT_POINT(FI_ZelError_5xx, [&] { status = 503; });

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The fault points in id order, 0 to 51; a point's name is its enumerator's
// spelling.
#define ZELFS_FAULT_POINTS(X)                      \
    X(FI_Invalid)                                  \
    X(FI_Modify_Write_Buffer)                      \
    X(FI_Lookup_Delay_After_Getting_Remote_attr)   \
    X(FI_ZelError_Call_Failed)                     \
    X(FI_ZelError_Read_Partial)                    \
    X(FI_ZelError_5xx)                             \
    X(FI_ZelError_Qps_Limited)                     \
    X(FI_Download_Failed_During_Merge_Remote_Data) \
    X(FI_ZelError_Call_Timeout)                    \
    X(FI_Forget_Delay)                             \
    X(FI_Readdir_list_Delay)                       \
    X(FI_Data_Sync_Failed)                         \
    X(FI_ZelError_Failed_Without_Call)             \
    X(FI_First_Prefetch_Delay)                     \
    X(FI_Readdir_Delay_After_Construct_Inodes)     \
    X(FI_Readdir_Delay_Before_Construct)           \
    X(FI_ZelError_No_Crc64)                        \
    X(FI_Readdir_Delay_Noplus)                     \
    X(FI_Zel_Partial_Deletion)                     \
    X(FI_Reverse_Invalidate_Inode_Forcefully)      \
    X(FI_Force_Flush_Dirty_Handle_Delay)           \
    X(FI_Lookup_Delay_Before_Getting_ZEL_Response) \
    X(FI_Lookup_Zel_Failure)                       \
    X(FI_Complete_Multipart_Delay)                 \
    X(FI_Zel_Missing_Object_Type)                  \
    X(FI_Do_Refill_Range_Delay)                    \
    X(FI_Do_Refill_Range_Delay_Before_Release)     \
    X(FI_DiskCache_Init_Failure)                   \
    X(FI_DiskCache_Key_Collision)                  \
    X(FI_HdfsOpen_WriterFail)                      \
    X(FI_HdfsOpen_ReaderFail)                      \
    X(FI_HdfsClose_WriterFail)                     \
    X(FI_HdfsClose_IdleWriterFail)                 \
    X(FI_HdfsClose_ReaderFail)                     \
    X(FI_HdfsFdatasync_FlushFail)                  \
    X(FI_HdfsPread_SeekFail)                       \
    X(FI_HdfsPread_ReadFail)                       \
    X(FI_HdfsWrite_SeekFail)                       \
    X(FI_HdfsWriteBuf_ReadError)                   \
    X(FI_Check_Bucket_List_Not_Found)              \
    X(FI_HdfsSymlink_BadTarget)                    \
    X(FI_HdfsSymlink_EscapePath)                   \
    X(FI_HdfsRename_PreDeleteFail)                 \
    X(FI_Hdfs_UserGroup_Mapping)                   \
    X(FI_Pwrite_Staging_Short_Write)               \
    X(FI_Pwrite_Staging_Fail)                      \
    X(FI_Modify_Staging_Data)                      \
    X(FI_RandomWrite_Get_Chunk_Fail)               \
    X(FI_RandomWrite_Init_Multipart_Fail)          \
    X(FI_RandomWrite_Complete_Multipart_Fail)      \
    X(FI_RandomWrite_Copy_Part_No_Crc)             \
    X(FI_Upload_BodyWriter_Partial_Fail)

#define ZELFS_FAULT_ID_(name) name,
enum FaultInjectionId : int { ZELFS_FAULT_POINTS(ZELFS_FAULT_ID_) FI_Count };
#undef ZELFS_FAULT_ID_

// Id -> name; one table for every file that names fault points.
#define ZELFS_FAULT_NAME_(name) #name,
inline constexpr std::string_view FaultInjectionName[FI_Count] = {ZELFS_FAULT_POINTS(ZELFS_FAULT_NAME_)};
#undef ZELFS_FAULT_NAME_

// One armed point: it lets `skip_count` hits pass, then fires on the next
// `run_count` hits.
struct FaultInjection {
    uint32_t run_count = 0;
    uint32_t skip_count = 0;

    // "run count R skip count S"
    std::string to_string() const;
};

class FaultInjector {
public:
    // Hits point `id`: logs and counts the hit when the point is armed, and
    // runs `action` on this thread, outside the lock, when it fires.
    void fault_injection(FaultInjectionId id, std::function<void()> action);

    // For tests: arms `id` with `entry` (replacing an earlier one), disarms it,
    // and reads what is left of an entry.
    void arm(FaultInjectionId id, FaultInjection entry);
    void disarm(FaultInjectionId id);
    std::optional<FaultInjection> entry(FaultInjectionId id);

private:
    std::mutex mutex_;
    std::unordered_map<int, FaultInjection> entries_;
};

// Empty for the whole life of the program; only tests install an injector.
extern std::unique_ptr<FaultInjector> g_fault_injector;

// A fault point: with no injector the action is not even built.
#define ZELFS_FAULT_POINT(id, ...)                                  \
    do {                                                            \
        if (::g_fault_injector) [[unlikely]]                        \
            ::g_fault_injector->fault_injection((id), __VA_ARGS__); \
    } while (0)
