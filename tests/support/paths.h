// Where this build put the programs the tests run, and where the files they read are.
//
// They come from paths.cc.in, which the build fills in, rather than from compile definitions:
// a definition holding a path of the build folder differs between two clones, so no test object
// could come out of the compiler cache in another folder. The one generated file is recompiled;
// the tests are not.
#pragma once

namespace quillmar::testpaths {

extern const char* const kQuillmarExe;  // the build's own client
extern const char* const kSandboxExe;
// The client stamped with fixed version texts and the test signing key (tests/CMakeLists.txt).
extern const char* const kReleaseExe;     // 2026.10.26.1157
extern const char* const kCommitExe;      // 2026.10.26.1157 with a commit
extern const char* const kOldExe;         // 2026.01.01.0000, updates itself to kReleaseExe
extern const char* const kNokeyExe;       // 2026.01.01.0000 without a signing key
extern const char* const kHangingLookup;  // the preloaded host-name lookup that hangs
extern const char* const kDocsDir;        // the manual pages and completions of quillmar-docgen
extern const char* const kTestdata;       // tests/testdata
extern const char* const kTestNode;       // tests/node
extern const char* const kReleaseScript;  // scripts/release
extern const char* const kTestKey;        // the test signing key (PEM)

}  // namespace quillmar::testpaths
