#include <string_view>

#include "src/common/utils.h"
#include "store/obj_store.h"

namespace ZelFileSystem {

void ObjStoreOptions::append_hdfs_client_option(const std::string& key, const std::string& value, bool force) {
    if (!force) {
        // A setting the user gave for this key wins; the "=" keeps a longer
        // key with the same beginning from counting.
        const std::string setting = key + "=";
        for (std::string_view piece : split_string(hdfs_client_options, ",")) {
            if (piece.starts_with(setting)) return;
        }
    }
    if (!hdfs_client_options.empty()) hdfs_client_options += ',';
    hdfs_client_options += key;
    hdfs_client_options += '=';
    hdfs_client_options += value;
}

}  // namespace ZelFileSystem
