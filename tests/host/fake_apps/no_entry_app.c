/* A loadable library that is not an app: it lacks the entry point. */
__attribute__((visibility("default"))) int zorv_not_an_app(void) {
    return 0;
}
