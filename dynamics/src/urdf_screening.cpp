#include "urdf_screening.h"

#include <tinyxml2.h>

#include <Eigen/Eigenvalues>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel/native/error_types.h"
#include "vantrel/util/dynamics_model.h"

namespace vantrel::util::detail {
namespace {

using tinyxml2::XMLElement;

constexpr double kNegligibleInertiaKgM2 = 1e-12;

std::string Text(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

class Screen {
 public:
  explicit Screen(const std::string& path) : path_(path) {}

  [[noreturn]] void Refuse(const std::string& message) const {
    throw native::InvalidArgumentError(message + " (in " + path_ + ")", "urdf_path");
  }

  [[noreturn]] void RefuseInertial(const std::string& link, const std::string& what, const std::string& rule,
                                   const std::string& given) const {
    Refuse("URDF link '" + link + "' inertial " + what + " must be " + rule + ", got " + given);
  }

 private:
  const std::string& path_;
};

// A number as urdfdom reads one: an optional sign and a decimal number,
// nothing around it; finite.
std::optional<double> FiniteNumber(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string Given(const char* text) { return text == nullptr ? "nothing" : "'" + std::string(text) + "'"; }

double ReadNumber(const XMLElement* element, const char* attribute, const std::string& link, const std::string& what,
                  const Screen& screen) {
  const char* text = element == nullptr ? nullptr : element->Attribute(attribute);
  const std::optional<double> value = text == nullptr ? std::nullopt : FiniteNumber(text);
  if (!value) screen.RefuseInertial(link, what, "a finite number", Given(text));
  return *value;
}

// An optional origin attribute: three finite numbers separated by blanks,
// as urdfdom splits a vector.
void CheckVector(const XMLElement* origin, const char* attribute, const std::string& link, const Screen& screen) {
  const char* text = origin == nullptr ? nullptr : origin->Attribute(attribute);
  if (text == nullptr) return;
  std::size_t count = 0;
  bool readable = true;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view piece = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    if (piece.empty()) continue;
    ++count;
    readable = readable && FiniteNumber(piece).has_value();
  }
  if (!readable || count != 3) {
    screen.RefuseInertial(link, std::string("origin ") + attribute, "three finite numbers", Given(text));
  }
}

// Mass and rotational inertia of a rigid body: a mass in [0, limit], an
// inertia tensor whose principal moments are non-negative, within the limit
// and meet the triangle inequality (no moment exceeds the other two
// together). A massless link, which URDFs use for frames, has no inertia.
void CheckPhysical(double mass_kg, const Eigen::Matrix3d& inertia, const std::string& link, const Screen& screen) {
  if (mass_kg < 0.0) screen.RefuseInertial(link, "mass", "non-negative", Text(mass_kg));
  if (mass_kg > kMaxLinkMassKg) {
    screen.RefuseInertial(link, "mass", "at most " + Text(kMaxLinkMassKg) + " kg", Text(mass_kg));
  }
  if (mass_kg == 0.0 && !inertia.isZero(0.0)) {
    screen.RefuseInertial(link, "mass", "positive where the inertia is not zero", Text(mass_kg));
  }
  const Eigen::Vector3d moments = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(inertia).eigenvalues();
  const std::string given = Text(moments[0]) + ", " + Text(moments[1]) + ", " + Text(moments[2]);
  // Rounding of the written values, not physics, decides below this: a
  // millionth of the moments, and 1e-12 kg m^2 (a milligram a millimetre
  // out) for tensors written as all but zero.
  const double tolerance = 1e-6 * moments.cwiseAbs().sum() + kNegligibleInertiaKgM2;
  // First, so that moments that overflowed never reach the comparisons below.
  if (!moments.allFinite() || moments[2] > kMaxLinkInertiaKgM2) {
    screen.RefuseInertial(link, "inertia",
                          "at most " + Text(kMaxLinkInertiaKgM2) + " kg m^2 about any axis; principal moments", given);
  }
  if (moments[0] < -tolerance) {
    screen.RefuseInertial(link, "inertia", "positive semi-definite; principal moments", given);
  }
  if (moments[0] + moments[1] < moments[2] - tolerance) {
    screen.RefuseInertial(link, "inertia", "within the triangle inequality; principal moments", given);
  }
}

void CheckInertial(const XMLElement* link_element, const Screen& screen) {
  const XMLElement* inertial = link_element->FirstChildElement("inertial");
  if (inertial == nullptr) return;
  const char* name = link_element->Attribute("name");
  const std::string link = name == nullptr ? std::string() : name;
  const XMLElement* origin = inertial->FirstChildElement("origin");
  CheckVector(origin, "xyz", link, screen);
  CheckVector(origin, "rpy", link, screen);
  const double mass_kg = ReadNumber(inertial->FirstChildElement("mass"), "value", link, "mass", screen);
  const XMLElement* tensor = inertial->FirstChildElement("inertia");
  const auto entry = [&](const char* key) { return ReadNumber(tensor, key, link, std::string("inertia ") + key, screen); };
  const double ixx = entry("ixx");
  const double ixy = entry("ixy");
  const double ixz = entry("ixz");
  const double iyy = entry("iyy");
  const double iyz = entry("iyz");
  const double izz = entry("izz");
  Eigen::Matrix3d inertia;
  inertia << ixx, ixy, ixz, ixy, iyy, iyz, ixz, iyz, izz;
  CheckPhysical(mass_kg, inertia, link, screen);
}

// The axis of a joint that moves, as urdfdom reads it: none means x, an
// <axis> without xyz means (0, 0, 0). Pinocchio normalises the axis, which
// leaves one whose squared norm is zero or underflows as it is: a joint that
// moves nothing, whose column of every Jacobian and row of the mass matrix
// is zero. Text that is not three numbers is left to urdfdom, which refuses
// it.
void CheckAxis(const XMLElement* joint, const Screen& screen) {
  const char* type = joint->Attribute("type");
  if (type == nullptr) return;
  const std::string_view kind(type);
  if (kind != "revolute" && kind != "continuous" && kind != "prismatic") return;
  const XMLElement* axis = joint->FirstChildElement("axis");
  if (axis == nullptr) return;
  const char* text = axis->Attribute("xyz");
  double squared_norm = 0.0;
  if (text != nullptr) {
    std::size_t count = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
      const std::size_t blank = rest.find(' ');
      const std::string_view piece = rest.substr(0, blank);
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      if (piece.empty()) continue;
      const std::optional<double> value = FiniteNumber(piece);
      if (!value) return;
      squared_norm += *value * *value;
      ++count;
    }
    if (count != 3) return;
  }
  if (squared_norm >= std::numeric_limits<double>::min()) return;
  const char* name = joint->Attribute("name");
  screen.Refuse("URDF joint '" + std::string(name == nullptr ? "" : name) +
                "' axis must be three finite numbers that give a direction, got " + Given(text));
}

// Depth of every child link below its root, climbing without recursion and
// remembering each link's depth, so that a chain of any length costs one
// pass. A link with two parents and a cycle are refused here: urdfdom,
// beneath pinocchio, leaks the links that then hold each other, and
// pinocchio drops a cycle that the root does not reach without a word.
void CheckDepth(const XMLElement* robot, const Screen& screen) {
  std::unordered_map<std::string, std::string> parent_of;
  std::vector<const std::string*> children;  // in file order, so that refusals name the same link every time
  for (const XMLElement* joint = robot->FirstChildElement("joint"); joint != nullptr;
       joint = joint->NextSiblingElement("joint")) {
    const XMLElement* parent = joint->FirstChildElement("parent");
    const XMLElement* child = joint->FirstChildElement("child");
    const char* parent_link = parent == nullptr ? nullptr : parent->Attribute("link");
    const char* child_link = child == nullptr ? nullptr : child->Attribute("link");
    if (parent_link == nullptr || child_link == nullptr) continue;
    const auto [entry, added] = parent_of.emplace(child_link, parent_link);
    if (!added) {
      screen.Refuse("URDF kinematic tree must give every link one parent; link '" + entry->first +
                    "' is the child of links '" + entry->second + "' and '" + parent_link + "'");
    }
    children.push_back(&entry->first);
  }
  constexpr std::size_t kOnClimb = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::string, std::size_t> depth;
  for (const std::string* start : children) {
    std::vector<const std::string*> climb;
    const std::string* link = start;
    std::size_t top_depth = 0;
    while (true) {
      if (const auto known = depth.find(*link); known != depth.end()) {
        if (known->second == kOnClimb) {
          screen.Refuse("URDF kinematic tree must not have a cycle; link '" + *link + "' is its own ancestor");
        }
        top_depth = known->second;
        break;
      }
      const auto up = parent_of.find(*link);
      if (up == parent_of.end()) {
        depth.emplace(*link, 0);
        break;
      }
      depth.emplace(*link, kOnClimb);
      climb.push_back(link);
      link = &up->second;
    }
    for (std::size_t i = climb.size(); i-- > 0;) {
      const std::size_t below = top_depth + (climb.size() - i);
      depth[*climb[i]] = below;
      if (below > kMaxUrdfTreeDepth) {
        screen.Refuse("URDF kinematic tree must not be deeper than " + std::to_string(kMaxUrdfTreeDepth) +
                      " joints; link '" + *climb[i] + "' lies " + std::to_string(below) + " joints below its root");
      }
    }
  }
}

}  // namespace

void ScreenUrdf(const std::string& path) {
  tinyxml2::XMLDocument document;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return;
  const XMLElement* robot = document.FirstChildElement("robot");
  if (robot == nullptr) return;
  const Screen screen(path);
  CheckDepth(robot, screen);
  for (const XMLElement* link = robot->FirstChildElement("link"); link != nullptr;
       link = link->NextSiblingElement("link")) {
    CheckInertial(link, screen);
  }
  for (const XMLElement* joint = robot->FirstChildElement("joint"); joint != nullptr;
       joint = joint->NextSiblingElement("joint")) {
    CheckAxis(joint, screen);
  }
}

}  // namespace vantrel::util::detail
