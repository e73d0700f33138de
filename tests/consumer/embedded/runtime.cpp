// The parent project's own library named runtime; its name must not clash with Telwire's.
int ParentRuntimeAnswer() { return 42; }
