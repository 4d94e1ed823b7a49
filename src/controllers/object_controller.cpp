/*
 * Offers create, read, update and delete over the sample store in models, with the path's
 * ":objectId" as the key. The handlers hold no data themselves, and failures are answered as a
 * plain JSON string without an explicit error status.
 */
#include "controllers/object_controller.hpp"

#include "models/runtime/sample_store.hpp"

namespace controllers {

std::vector<framework::RouteRow<ObjectController>> ObjectController::Rows() {
    using C = ObjectController;
    return {
        {"post", "/", "Post", &C::Post},
        {"get", "/:objectId", "Get", &C::Get},
        {"get", "/", "GetAll", &C::GetAll},
        {"put", "/:objectId", "Put", &C::Put},
        {"delete", "/:objectId", "Delete", &C::Delete},
    };
}

void ObjectController::Post() {
    auto id = models::AddOne(models::ObjectFromJson(Req().body));
    if (!id) return ServeJSON(nlohmann::json(id.error().text));
    ServeJSON(nlohmann::ordered_json{{"ObjectId", *id}});
}

void ObjectController::Get() {
    auto object = models::GetOne(Param(":objectId"));
    if (!object) return ServeJSON(nlohmann::json("ObjectId Not Exist"));
    ServeJSON(models::ToJson(*object));
}

void ObjectController::GetAll() {
    // Starting from an explicit object makes an empty store answer {} and not null.
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const auto& [id, object] : models::GetAllObjects()) all[id] = models::ToJson(object);
    ServeJSON(all);
}

void ObjectController::Put() {
    auto body = models::ObjectFromJson(Req().body);
    // Only Score is taken from the body; other values sent with it change nothing.
    if (!models::UpdateScore(Param(":objectId"), body.Score)) return ServeJSON(nlohmann::json("ObjectId Not Exist"));
    ServeJSON(nlohmann::json("update success!"));
}

void ObjectController::Delete() {
    // The reply is the same whether or not the id was in the store.
    models::DeleteObject(Param(":objectId"));
    ServeJSON(nlohmann::json("delete success!"));
}

}  // namespace controllers
