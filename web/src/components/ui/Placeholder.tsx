import type { ReactNode } from 'react';

// Stands where a screen of a later step will be; shows only what the store really holds.
export function Placeholder({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="placeholder" aria-label={title}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}
