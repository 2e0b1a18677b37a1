// The category list: every sound, then each category in the server's order, each with its number of sounds.
import { Folder } from 'lucide-react';
import { useMemo } from 'react';
import { useAppStore } from '../stores/appStore';

export function CategoriesPage() {
  const sounds = useAppStore((s) => s.sounds);
  const categories = useAppStore((s) => s.categories);
  const counts = useMemo(() => {
    const map = new Map<number, number>();
    for (const s of sounds) if (s.categoryId != null) map.set(s.categoryId, (map.get(s.categoryId) ?? 0) + 1);
    return map;
  }, [sounds]);

  const choose = (id: number | null) => {
    const store = useAppStore.getState();
    store.setCategory(id);
    store.setPage('soundboard');
  };

  return (
    <section className="category-list" aria-label="Catégories">
      <button type="button" className="category-row all" onClick={() => choose(null)}>
        <span className="category-icon">
          <Folder size={20} />
        </span>
        <strong>Tous les sons</strong>
        <small>{sounds.length} sons</small>
      </button>
      {categories.map((c) => (
        <button key={c.id} type="button" className="category-row" onClick={() => choose(c.id)}>
          <span className="category-icon" style={{ background: c.color }}>
            {c.icon || '♪'}
          </span>
          <strong>{c.name}</strong>
          <small>{counts.get(c.id) ?? 0} sons</small>
        </button>
      ))}
    </section>
  );
}

export default CategoriesPage;
