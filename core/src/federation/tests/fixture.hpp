// Models spread over locations for the federation tests. Orders live in "shop" with their lines (some
// of their join keys undeclared, one readable by managers only); the
// shipments in the namespace "logistics" of "shop"; customers in "crm" (with a relation back into
// "shop", which an asynchronous computed field depends on); products in "catalog". Whether "shop" is SQL is the host configuration's say.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel::federation::fixture {

using namespace quarnel::testing;

inline void register_shop(Registry& reg) {
  register_all(reg, {
      R"({"name": "Order", "datasource": "shop", "timestamps": false,
          "fields": {"customerId": "string", "total": "int", "status": "string", "lineIds": "array",
                     "createdBy": "string", "accountId": {"type": "string", "read": ["manager"]}},
          "read": ["creator", "clerk"],
          "relations": {
            "customer": {"model": "Customer", "type": "one", "localField": "customerId", "foreignField": "_id"},
            "lines": {"model": "Line", "type": "many", "foreignField": "orderId"},
            "shipments": {"model": "Shipment", "type": "many", "foreignField": "orderId"},
            "picked": {"model": "Line", "type": "many", "localField": "lineIds", "foreignField": "_id"},
            "odd": {"model": "Customer", "type": "One", "localField": "customerId", "foreignField": "_id"},
            "ghost": {"model": "Nobody", "type": "one", "localField": "customerId", "foreignField": "_id"},
            "account": {"model": "Customer", "type": "one", "localField": "accountId", "foreignField": "_id"},
            "buyer": {"model": "Customer", "type": "one", "localField": "buyerRef", "foreignField": "_id"},
            "parcels": {"model": "Shipment", "type": "many", "foreignField": "parcelOf"}
          }})",
      R"({"name": "Line", "datasource": "shop", "timestamps": false,
          "fields": {"orderId": "string", "sku": "string", "qty": "int"},
          "relations": {"product": {"model": "Product", "type": "one", "localField": "sku", "foreignField": "code"}}})",
      R"({"name": "Shipment", "datasource": "shop", "namespace": "logistics", "timestamps": false,
          "fields": {"orderId": "string", "carrier": "string"}})",
      R"({"name": "Customer", "datasource": "crm", "timestamps": false,
          "fields": {"name": "string", "regionId": "string", "vip": {"type": "boolean", "read": ["manager"]}},
          "relations": {
            "region": {"model": "Region", "type": "one", "localField": "regionId", "foreignField": "_id"},
            "orders": {"model": "Order", "type": "many", "foreignField": "customerId"},
            "notes": {"model": "Memo", "type": "many", "foreignField": "customerId"}
          },
          "computes": {"badge": {"type": "string", "asyncFn": true, "depends": ["region { name }", "regionId"]}}})",
      R"({"name": "Memo", "datasource": "crm", "timestamps": false, "read": ["manager"],
          "fields": {"customerId": "string", "text": "string"}})",
      R"({"name": "Region", "datasource": "shop", "timestamps": false, "fields": {"name": "string"}})",
      R"({"name": "Product", "datasource": "catalog", "timestamps": false,
          "fields": {"code": "string", "title": "string"}})",
  });
}

}  // namespace quarnel::federation::fixture
