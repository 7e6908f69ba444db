// The WebKitGTK shell (in progress).
