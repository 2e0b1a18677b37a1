import type { Category } from '../../types';

// The store's category list by id, built once per list.
const maps = new WeakMap<readonly Category[], ReadonlyMap<number, Category>>();

export function categoryMap(categories: readonly Category[]): ReadonlyMap<number, Category> {
  let map = maps.get(categories);
  if (!map) {
    map = new Map(categories.map((c) => [c.id, c]));
    maps.set(categories, map);
  }
  return map;
}
