// The drawing: cytoscape on a canvas (names are canvas text, never HTML), laid out in layers from
// left to right by dagre, with pan by dragging, zoom by wheel and buttons, and a click that
// selects an item.
import cytoscape, { type Core, type ElementDefinition } from 'cytoscape';
import dagre from 'cytoscape-dagre';
import { useEffect, useRef } from 'react';
import { clampZoom, fitView, isAgentCreated, LAYOUT, MAX_ZOOM, MIN_ZOOM, nodeColors, shortName, type DrawPlan } from './graph';

cytoscape.use(dagre);

export function toElements(plan: DrawPlan): ElementDefinition[] {
  const nodes: ElementDefinition[] = plan.nodes.map((e) => {
    const colors = nodeColors(e);
    return {
      group: 'nodes',
      data: {
        id: e.entity_id,
        label: `${shortName(e.display_name)}\n${isAgentCreated(e) ? '✦ ' : ''}${e.entity_type}`,
        fill: colors.fill,
        border: colors.border,
      },
    };
  });
  const edges: ElementDefinition[] = plan.edges.map((edge) => ({
    group: 'edges',
    data: { id: edge.id, source: edge.source, target: edge.target, label: edge.label },
  }));
  return [...nodes, ...edges];
}

const STYLE: cytoscape.StylesheetJson = [
  {
    selector: 'node',
    style: {
      shape: 'round-rectangle',
      width: LAYOUT.nodeWidth,
      height: LAYOUT.nodeHeight,
      'background-color': 'data(fill)',
      'border-color': 'data(border)',
      'border-width': 1.5,
      label: 'data(label)',
      color: '#e8e8f0',
      'font-size': 12,
      'text-wrap': 'wrap',
      'text-max-width': '170px',
      'text-valign': 'center',
      'text-halign': 'center',
      'min-zoomed-font-size': 6,
    },
  },
  { selector: 'node:selected', style: { 'border-width': 4, 'border-color': '#ffffff' } },
  {
    selector: 'edge',
    style: {
      width: 1.5,
      'line-color': '#ff9800',
      'target-arrow-color': '#ff9800',
      'target-arrow-shape': 'triangle',
      'curve-style': 'bezier',
      opacity: 0.8,
      label: 'data(label)',
      color: '#ffcc80',
      'font-size': 9,
      'text-margin-y': -6,
      'min-zoomed-font-size': 7,
    },
  },
];

// Fits the whole drawing with its margins, never enlarging it nor going below the zoom floor.
function resetView(cy: Core) {
  if (cy.elements().empty()) return;
  const box = cy.elements().boundingBox();
  const view = fitView(
    { width: cy.width(), height: cy.height() },
    { x: box.x1 - LAYOUT.margin, y: box.y1 - LAYOUT.margin, width: box.w + 2 * LAYOUT.margin, height: box.h + 2 * LAYOUT.margin },
  );
  if (view) cy.viewport(view);
}

interface Props {
  plan: DrawPlan;
  selectedId: string | null;
  onSelect: (entityId: string) => void;
}

export function GraphCanvas({ plan, selectedId, onSelect }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const cyRef = useRef<Core | null>(null);
  const selectRef = useRef(onSelect);
  selectRef.current = onSelect;

  useEffect(() => {
    const cy = cytoscape({
      container: box.current,
      style: STYLE,
      minZoom: MIN_ZOOM,
      maxZoom: MAX_ZOOM,
      boxSelectionEnabled: false,
      autoungrabify: false,
      // Large drawings move as a picture while panning and zooming.
      textureOnViewport: true,
      hideEdgesOnViewport: true,
    });
    cy.on('tap', 'node', (event) => selectRef.current(event.target.id()));
    cyRef.current = cy;
    return () => {
      cy.destroy();
      cyRef.current = null;
    };
  }, []);

  useEffect(() => {
    const cy = cyRef.current;
    if (!cy) return;
    cy.batch(() => {
      cy.elements().remove();
      cy.add(toElements(plan));
    });
    if (plan.nodes.length === 0) return;
    const layout = cy.layout({
      name: 'dagre',
      rankDir: 'LR',
      nodeSep: LAYOUT.nodeSep,
      rankSep: LAYOUT.rankSep,
      fit: false,
      animate: false,
    } as cytoscape.LayoutOptions);
    layout.one('layoutstop', () => resetView(cy));
    layout.run();
  }, [plan]);

  useEffect(() => {
    const cy = cyRef.current;
    if (!cy) return;
    cy.nodes(':selected').unselect();
    if (selectedId) cy.getElementById(selectedId).select();
  }, [selectedId, plan]);

  const zoomBy = (factor: number) => {
    const cy = cyRef.current;
    if (!cy) return;
    cy.zoom({
      level: clampZoom(cy.zoom() * factor),
      renderedPosition: { x: cy.width() / 2, y: cy.height() / 2 },
    });
  };

  return (
    <div className="graph-area">
      <div className="graph-canvas" ref={box} data-testid="graph-canvas" />
      <div className="graph-zoom">
        <button title="Zoom in" onClick={() => zoomBy(1.25)}>
          +
        </button>
        <button title="Zoom out" onClick={() => zoomBy(0.8)}>
          −
        </button>
        <button onClick={() => cyRef.current && resetView(cyRef.current)}>Reset view</button>
      </div>
    </div>
  );
}
