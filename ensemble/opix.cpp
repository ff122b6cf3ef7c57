#include "ensemble/opix.hpp"
#include "support/print.hpp"

#include <stdexcept>
#include <utility>

namespace opix {

OPIX::OPIX() : OPIX(default_conflict_threshold, default_m, default_r, default_trust_restore_speed, base_rate_prior) {}

OPIX::OPIX(float conflict_threshold_, float m_, float r_, float trust_restore_speed_, std::int32_t base_rate_choice_)
    : conflict_threshold(conflict_threshold_),
      m(m_),
      r(r_),
      trust_restore_speed(trust_restore_speed_),
      base_rate_choice(base_rate_choice_) {}

void OPIX::add_model(ModelRef model) {
    if (!model) throw std::invalid_argument("add_model needs a model");
    std::lock_guard<std::mutex> lock(model_lock);
    if (nb_of_classifiers == max_models) throw std::overflow_error("Maximum number of models reached!");
    if (slmodels_dict.contains(model->name))
        throw std::runtime_error("The model with name " + model->name + " already exists!");

    // Grow everything first, so that running out of memory leaves the registry as it was.
    models.reserve(models.size() + 1);
    discounted_opinions.reserve(models.size() + 1);
    const std::string key = model->name;
    slmodels_dict.emplace(key, model);
    models.push_back(std::move(model));
    flow_states.clear(models.size());
    nb_of_classifiers = static_cast<std::int32_t>(models.size());
    discounted_opinions.resize(models.size());
}

void OPIX::remove_model(std::string name) {
    // Declared before the lock, so destroyed after it is released.
    ModelRef removed_entry;
    ModelRef removed_model;
    std::lock_guard<std::mutex> lock(model_lock);
    const auto entry = slmodels_dict.find(name);
    if (entry == slmodels_dict.end()) throw std::out_of_range("The model with name \"" + name + "\" doesn't exist!");
    removed_entry = std::move(entry->second);
    slmodels_dict.erase(entry);
    // The search goes by the models' current names, not by the map's keys.
    for (auto it = models.begin(); it != models.end(); ++it) {
        if ((*it)->name == name) {
            // Erasing moves the later handles into the emptied place one by
            // one: no handle is dropped on the way.
            removed_model = std::move(*it);
            models.erase(it);
            break;
        }
    }
    flow_states.clear(models.size());
    nb_of_classifiers = static_cast<std::int32_t>(models.size());
    discounted_opinions.resize(models.size());
}

void OPIX::clear_all_models() {
    // Declared before the lock, so destroyed after it is released.
    std::vector<ModelRef> removed_models;
    std::unordered_map<std::string, ModelRef> removed_entries;
    std::lock_guard<std::mutex> lock(model_lock);
    removed_models.swap(models);
    removed_entries.swap(slmodels_dict);
    flow_states.clear(models.size());
    nb_of_classifiers = 0;
    discounted_opinions.clear();
}

void OPIX::clear_bonuses() {
    std::lock_guard<std::mutex> lock(model_lock);
    for (const ModelRef& model : models) model->set_bonuses(0.0f, 0.0f);
}

std::string OPIX::to_string() const {
    const char* mode = nullptr;
    if (base_rate_choice == base_rate_prior)
        mode = "prior";
    else if (base_rate_choice == base_rate_trust)
        mode = "trust";
    else
        throw std::runtime_error("Unrecognized operation mode \"" + std::to_string(base_rate_choice) + "\"");
    return "OPIX classifier: conflict_threshold=" + format_general(conflict_threshold) + ", m=" + format_general(m) +
           ", r=" + format_general(r) + ", trust_restore_speed=" + format_general(trust_restore_speed) +
           ", base_rate_choice:\"" + mode + "\", nb_of_classifiers = " + std::to_string(nb_of_classifiers);
}

}  // namespace opix
