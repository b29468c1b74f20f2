namespace kelvo { int placeholder_; }
