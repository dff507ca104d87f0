// Icons that every library tile repeats, drawn once as symbols and referenced per tile: a library of
// hundreds of songs then creates a few elements per icon instead of a whole drawing each.
import { AudioLines, FileMusic, Piano, Trash2, type LucideIcon } from "lucide-react";

const symbols: Record<string, { icon: LucideIcon; strokeWidth: number }> = {
  "tile-piano": { icon: Piano, strokeWidth: 1.25 },
  "tile-midi": { icon: FileMusic, strokeWidth: 1.25 },
  "tile-audio": { icon: AudioLines, strokeWidth: 1.25 },
  "tile-trash": { icon: Trash2, strokeWidth: 2 },
};
export type SpriteName = keyof typeof symbols;

/** The symbols, once per page that uses `SpriteIcon`. */
export function IconSprite() {
  return (
    <svg aria-hidden="true" width={0} height={0} className="absolute">
      {Object.entries(symbols).map(([id, { icon: Icon, strokeWidth }]) => (
        <symbol key={id} id={id} viewBox="0 0 24 24">
          <Icon size={24} strokeWidth={strokeWidth} />
        </symbol>
      ))}
    </svg>
  );
}

export function SpriteIcon(props: { name: SpriteName; size: number; className?: string }) {
  return (
    <svg aria-hidden="true" width={props.size} height={props.size} className={props.className}>
      <use href={`#${props.name}`} />
    </svg>
  );
}
