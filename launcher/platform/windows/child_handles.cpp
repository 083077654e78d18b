// The handle list of a child's start-up information.
#include "platform/windows/win_util.hpp"

// Limits what a child inherits to the given handles; list_ stays null unless the whole list was
// built, and attach and the destructor test for that.
ChildHandles::ChildHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  buf_.resize(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
  // The list stores a pointer to this array, not a copy, so handles_ must outlive it.
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                 handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    return;
  }
  list_ = list;
}

ChildHandles::~ChildHandles() {
  if (list_) DeleteProcThreadAttributeList(list_);
}

DWORD ChildHandles::attach(STARTUPINFOEXW& si) const {
  // Without a list, si stays untouched and 0 adds no creation flag.
  if (!list_) return 0;
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = list_;
  return EXTENDED_STARTUPINFO_PRESENT;
}
