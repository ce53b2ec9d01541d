#pragma once
// A name that the store lists both as an object and as a key prefix ("x"
// beside "x/child") is one entry, the object, which is what lookup finds
// under that name. The prefix "x/" sorts after the object "x", with only
// names that extend "x" by a byte below "/" between them ("x-1", "x.b"), so
// it may come pages later; the objects that may still meet their prefix form
// a short chain, each name extending the one before, carried from page to
// page.

#include <string>
#include <vector>

#include "store/obj_dirent.h"

namespace ZelFileSystem {

class ObjectsOverPrefixes {
public:
    // Removes from the page, the next of the listing, the directories whose
    // name an object of this page or of an earlier one has.
    void filter(std::vector<ObjDirent>& page);
    // For a listing that starts again.
    void restart() { open_objects_.clear(); }

private:
    // Objects whose prefix may still be listed, in listing order.
    std::vector<std::string> open_objects_;
};

}  // namespace ZelFileSystem
