// Writes one generated model bundle into a directory:
//
//   vantrel_model_fixture_writer <kind> <directory>
//
// Kinds: legacy-random, base-joint-random, payload-domain, hand-checkable,
// multi-mode-hand-checkable, example-six-axis, joint-controller,
// joint-controller-without-manifest. The example bundle in
// examples/ and the fuzz corpus are made with it.

#include <cstdio>
#include <string>

#include "model_fixtures.h"

int main(int argc, char** argv) {
  using namespace vantrel::testing;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <kind> <directory>\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const std::filesystem::path directory = argv[2];
  if (kind == "legacy-random") {
    WriteShaperBundle(directory, RandomShaperBundle({FeatureSpec::Legacy(), 3, {8, 6}, 1}));
  } else if (kind == "base-joint-random") {
    WriteShaperBundle(directory, RandomShaperBundle({FeatureSpec::BaseJoint(), 2, {5}, 2}));
  } else if (kind == "payload-domain") {
    WriteShaperBundle(directory, PayloadDomainShaperBundle());
  } else if (kind == "hand-checkable") {
    WriteShaperBundle(directory, HandCheckableShaperBundle());
  } else if (kind == "multi-mode-hand-checkable") {
    WriteShaperBundle(directory, HandCheckableMultiModeShaperBundle());
  } else if (kind == "example-six-axis") {
    WriteShaperBundle(directory, ExampleSixAxisShaperBundle());
  } else if (kind == "joint-controller") {
    WriteJointControllerBundle(directory, JointControllerArtifact(3),
                               JointControllerManifest(3, "joint_controller_models.json"));
  } else if (kind == "joint-controller-without-manifest") {
    WriteJointControllerBundle(directory, JointControllerArtifact(2), std::nullopt);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  return 0;
}
